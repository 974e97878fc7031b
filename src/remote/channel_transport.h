#pragma once

// What the two channel transports share: the connect and disconnect around a channel, the
// dispatcher they run over it (handed to each operation as a shared reference), their device
// operations, the session tag, the close of their open devices when they go down, the telling of
// listeners after a reconnection, and the monitor thread. Each transport supplies only what
// differs, as a channel_form: how its channel is reached and what its monitor watches.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "device/device.h"
#include "platform/channel.h"
#include "platform/event.h"
#include "remote/dispatcher.h"

class channel_transport;

// An open channel and what the transport holds with it until it closes it.
struct opened_channel {
    std::unique_ptr<platform::channel::stream> stream;
    // Released before the stream is closed (the Citrix session information).
    std::unique_ptr<platform::channel::library_memory> held;
    // Session queries the peer sent before the opening handshake's reply, answered once the
    // dispatcher runs.
    unsigned peer_queries = 0;
};

class channel_form {
  public:
    virtual ~channel_form() = default;
    // The transport's name: "MSRDP" or "CITRIXVC".
    virtual const char *name() const = 0;
    // The first step of every connect, before the tag is drawn and the monitor started; false
    // with a text ends the connect there (nothing else happens).
    virtual bool prepare() { return true; }
    // Opens the channel for a connect, the opening handshake (if any) included, with the tag;
    // none with a text (or none) when it cannot be had.
    virtual opened_channel open(std::uint32_t session_tag) = 0;
    // Whether the transport needs its monitor: not where no session can ever bring a client.
    virtual bool needs_monitor() const { return true; }
    // The monitor's body, on a thread of its own from the first connect on; it returns soon once
    // stop is set.
    virtual void monitor(channel_transport &transport, const platform::event *stop) = 0;
    // Whether a session_query from the peer, once the channel is up, means that the channel now
    // carries a different client (one that never saw this connection's handshake). Queries met
    // during the opening handshake never do.
    virtual bool peer_query_means_new_client() const { return false; }
};

class channel_transport final : public kelvane_transport {
  public:
    explicit channel_transport(channel_form &form) : form_(form) {}
    channel_transport(const channel_transport &) = delete;
    channel_transport &operator=(const channel_transport &) = delete;

    // Slot 0, the connect: prepare, the tag (drawn once), the channel, a new dispatcher over it,
    // and the monitor started (once, when the form needs one) whatever the outcome once prepare
    // has passed.
    bool start() override;
    // Slot 1, the disconnect: the transport's open devices are closed (one close_request each)
    // and taken off open_device_list, the dispatcher stopped, the channel closed.
    bool stop() override;
    bool open_device(kelvane_device *device) override;
    bool close_device(kelvane_device *device) override;
    bool enumerate(device_chain &chain) override;
    bool read_input(kelvane_device *device) override;
    bool write_output(kelvane_device *device, const std::uint8_t *bytes,
                      std::uint32_t length) override;
    bool set_feature(kelvane_device *device, const std::uint8_t *bytes,
                     std::uint32_t length) override;
    bool get_feature(kelvane_device *device, std::uint8_t *buffer, std::uint32_t length) override;
    const char *name() const override { return form_.name(); }
    // A run's transfers go out as they are posted (remote/remote_transfers.h); the open's run
    // carries then's transfers too.
    void with_transfers(kelvane_device *device, transfers_body body) override;
    bool open_device_then(kelvane_device *device, after_open &then) override;
    // Disconnects and ends the monitor thread.
    void withdraw() override;

    // For the monitors.
    bool enabled() const;
    void set_enabled(bool enabled);
    // Whether the running dispatcher's stream has died.
    bool stream_dead() const;
    // Returns once a take-down under way on another thread (a dead stream's) is over, so that
    // the system is asked about the session as it is, not about a channel still being closed.
    void settle();
    // For a monitor whose system cannot tell that the client left: one probe of the peer. False
    // when the client counts as gone: the channel broke or a write failed, the probe went
    // unanswered after an earlier probe of this connection was answered, or the answer lacks a
    // pad open on this transport (another client now holds the channel).
    bool client_answers_probe();
    // A transport that is down is connected and, when that works, enabled, and every device then
    // listed is told to every device_change_listener as an arrival.
    void bring_up();
    // A transport that is up is disabled and then disconnected; returns once it is.
    void take_down();

    std::uint32_t session_tag() const { return session_tag_.load(); }
    bool monitor_started() const { return monitor_started_.load(); }
    // A monitor whose start failed (no thread or event could be had) is started now; false, with
    // "The <name> transport's session monitor could not be started.\n", while it still cannot be.
    // True when none is wanted.
    bool retry_monitor();

  private:
    class connection;

    // The running dispatcher, or none with "The <name> transport is not connected.\n".
    std::shared_ptr<remote_dispatcher> running() const;
    void draw_session_tag();
    void start_monitor_once();
    // With lifecycle_ held: the channel and a new dispatcher over it.
    bool connect_locked();
    // With lifecycle_ held.
    void disconnect_locked();
    // Takes the transport down, on a thread of its own, if the dispatcher is still the current
    // one: for the dispatcher's own threads, which must not stop it.
    void take_down_from_elsewhere(std::weak_ptr<remote_dispatcher> which);
    void take_down_if_current(const std::weak_ptr<remote_dispatcher> &which);
    void announce_listed_devices();

    channel_form &form_;
    std::mutex lifecycle_;                    // start and stop; guards connection_
    std::shared_ptr<connection> connection_;  // the open channel, shared with the hooks
    mutable std::mutex dispatcher_lock_;      // guards dispatcher_ and probe_answered_on_
    std::shared_ptr<remote_dispatcher> dispatcher_;
    std::weak_ptr<remote_dispatcher> probe_answered_on_;  // whose peer answered a probe
    std::atomic<std::uint32_t> session_tag_{0};
    std::mutex monitor_lock_;  // guards monitor_, monitor_stop_ and monitor_wanted_
    std::thread monitor_;
    platform::event_ptr monitor_stop_;
    bool monitor_wanted_ = false;  // a start tried to start it
    std::atomic<bool> monitor_started_{false};
};
