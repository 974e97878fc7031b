#pragma once

// What the two channel transports share: the dispatcher they run now, handed to each operation
// as a shared reference; their device operations over it; the close of their open devices when
// they go down; the telling of listeners after a reconnection; the session tag.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "device/device.h"
#include "remote/dispatcher.h"

class channel_link {
  public:
    explicit channel_link(const char *transport_name) : name_(transport_name) {}

    // The running dispatcher, or none with "The <name> transport is not connected.\n".
    std::shared_ptr<remote_dispatcher> running() const;
    void install(std::shared_ptr<remote_dispatcher> dispatcher);
    // Takes the dispatcher away: operations from now on fail at once.
    std::shared_ptr<remote_dispatcher> remove();
    // Whether the installed dispatcher's stream is dead.
    bool stream_dead() const;
    // Whether this dispatcher is the installed one.
    bool holds(const remote_dispatcher *dispatcher) const;

  private:
    const char *name_;
    mutable std::mutex lock_;
    std::shared_ptr<remote_dispatcher> dispatcher_;
};

// Draws the tag once: seeded with the time, 0 to 32767; a drawn 0 is drawn again next time.
void draw_session_tag(std::atomic<std::uint32_t> &tag);

// Takes the transport's devices off open_device_list under its lock, then closes each open one
// through the dispatcher (one close_request each) outside it.
void close_transport_devices(const kelvane_transport *transport, remote_dispatcher *dispatcher);

// After a reconnection: every device now listed, to every device_change_listener as an arrival.
void announce_listed_devices();

// The device operations of slots 2 to 5, 7 and 8 over the link's running dispatcher.
std::int32_t link_open_device(const channel_link &link, kelvane_device *device);
std::int32_t link_close_device(const channel_link &link, kelvane_device *device);
std::int32_t link_enumerate(const channel_link &link, const kelvane_transport *transport,
                            kelvane_device **chain);
std::int32_t link_read_input(const channel_link &link, kelvane_device *device);
std::int32_t link_set_feature(const channel_link &link, kelvane_device *device,
                              const std::uint8_t *bytes, std::uint32_t length);
std::int32_t link_get_feature(const channel_link &link, kelvane_device *device,
                              std::uint8_t *buffer, std::uint32_t length);

// Slots 2 to 8 of a channel transport (write_output is remote_write_output), over the link and
// the transport the two accessors answer.
template <channel_link &(*link)(), const kelvane_transport &(*transport)()>
struct link_slots {
    static std::int32_t open_device(kelvane_device *device) {
        return link_open_device(link(), device);
    }
    static std::int32_t close_device(kelvane_device *device) {
        return link_close_device(link(), device);
    }
    static std::int32_t enumerate(kelvane_device **chain) {
        return link_enumerate(link(), &transport(), chain);
    }
    static std::int32_t read_input(kelvane_device *device) {
        return link_read_input(link(), device);
    }
    static std::int32_t set_feature(kelvane_device *device, const std::uint8_t *bytes,
                                    std::uint32_t length) {
        return link_set_feature(link(), device, bytes, length);
    }
    static std::int32_t get_feature(kelvane_device *device, std::uint8_t *buffer,
                                    std::uint32_t length) {
        return link_get_feature(link(), device, buffer, length);
    }
};
