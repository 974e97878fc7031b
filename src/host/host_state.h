#pragma once

// The module's state on the host's side, one for the process: the host's callbacks, what the pen
// events and information queries share across sessions, the device-list blocks handed out, and
// whether the module has started.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "device/records.h"
#include "zeva.h"

// One block handed to the host by ZEVA_GetDeviceList: 2 x count texts, each allocated on its own.
class device_list_block {
  public:
    explicit device_list_block(std::uint32_t count);
    ~device_list_block();
    device_list_block(const device_list_block &) = delete;
    device_list_block &operator=(const device_list_block &) = delete;

    char **entries() const { return entries_.get(); }
    std::uint32_t count() const { return count_; }
    // Entry i receives the text, which the block owns from then on.
    void set(std::size_t i, std::unique_ptr<char[]> text) noexcept;

  private:
    std::unique_ptr<char *[]> entries_;
    std::uint32_t count_;
};

struct host_state {
    // As registered by the latest ZEVA_SetCallback, for every session. Each value is stored and
    // read whole: read threads read them while the host registers.
    std::atomic<zeva_pen_callback> pen_callback{nullptr};
    std::atomic<zeva_button_callback> button_callback{nullptr};
    std::atomic<zeva_error_callback> error_callback{nullptr};
    std::atomic<std::uintptr_t> user_value{0};

    // The signing area of the session created last; guarded by signing_area_lock.
    std::mutex signing_area_lock;
    struct signing_area signing_area {};

    // Shared by the read threads of every session. The counter is taken and incremented in one
    // step, so that event numbers stay unique; it wraps at 2^32.
    std::atomic<std::uint8_t> reported_pen_down{0};
    std::atomic<std::uint32_t> event_counter{0};

    // Blocks handed out and not yet freed, oldest first; guarded by issued_lock.
    std::mutex issued_lock;
    std::list<device_list_block> issued_device_lists;

    // Set by the first ZEVA_Initialize that started the transports; guarded by initialize_lock.
    std::mutex initialize_lock;
    bool module_initialized = false;
};

// The one host state of the module; it lasts until the process ends.
host_state &host();

// Tells the host's error callback the calling thread's last error text, when a user value other
// than 0 and an error callback are registered.
void report_error_to_host();

// Readies the calling thread for a call that may wait (platform::prepare_calling_thread). False,
// with "Out of memory.\n" in last_error_text, when it cannot be: the call then fails as out of
// memory before anything waits.
bool prepare_host_thread() noexcept;

// Inside a catch block: the text of the exception being handled, in last_error_text ("Out of
// memory.\n" for a failed allocation).
void note_exception() noexcept;
