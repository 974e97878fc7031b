#include "device/read_loop.h"

#include <array>
#include <vector>

#include "device/input_reports.h"
#include "device/last_error.h"
#include "device/transports.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace {

// The listeners of a device as they stood when a delivery began; most devices have one or two.
class listener_snapshot {
  public:
    explicit listener_snapshot(const kelvane_list *list) {
        for (const kelvane_list_entry *entry = list->first; entry != nullptr; entry = entry->next) {
            if (count_ < fixed_.size()) {
                fixed_[count_] = entry->item;
            } else {
                more_.push_back(entry->item);
            }
            ++count_;
        }
    }
    std::size_t size() const { return count_; }
    void *operator[](std::size_t i) const {
        return i < fixed_.size() ? fixed_[i] : more_[i - fixed_.size()];
    }

  private:
    std::array<void *, 8> fixed_{};
    std::vector<void *> more_;
    std::size_t count_ = 0;
};

// With read_thread_lock held.
void signal_close_locked(kelvane_device *device) {
    if (device->close_event != nullptr) {
        platform::event_set(device->close_event);
    }
}

}  // namespace

void kelvane_dispatch_input(kelvane_device *device, const std::uint8_t *bytes,
                            std::uint32_t length) {
    const std::unique_ptr<kelvane_input_report> report =
        kelvane_parse_input_report(device, bytes, length);
    if (report == nullptr) {
        return;
    }
    // Recursive: a listener may change the list (or end the session) on this same thread.
    const std::lock_guard guard(device->listeners_lock);
    if (device->listeners == nullptr) {
        return;
    }
    const listener_snapshot listeners(device->listeners);
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        // Skip a listener that an earlier one removed during this delivery.
        if (device->listeners == nullptr ||
            kelvane_list_find(device->listeners, listeners[i]) == nullptr) {
            continue;
        }
        const auto listener = reinterpret_cast<input_listener>(listeners[i]);
        listener(device, report.get(), report->type, bytes, length);
    }
}

std::int32_t kelvane_read_loop(kelvane_device *device) {
    std::int32_t result = 1;
    while (device->is_open != 0 && result == 1) {
        result = device->transport->read_input(device);
    }
    bool release = false;
    {
        const std::lock_guard guard(device->read_thread_lock);
        if (device->read_done_event != nullptr) {
            platform::event_set(device->read_done_event);
        }
        device->read_thread = false;
        release = device->free_after_read_loop.load();
    }
    // Once read_thread is clear a stopper may release the record, unless it was left to us.
    if (release) {
        kelvane_wait_until_released_by_transports(device);
        kelvane_free_devices(device);
    }
    return 1;
}

std::int32_t kelvane_start_read_loop(kelvane_device *device) {
    {
        const std::lock_guard guard(device->read_thread_lock);
        if (device->read_thread) {
            kelvane_set_last_error("The device's read loop is already running.\n");
            return 0;
        }
        device->read_thread = true;
        device->read_thread_id = 0;
    }
    const bool started = platform::start_detached_thread([device] {
        {
            const std::lock_guard guard(device->read_thread_lock);
            device->read_thread_id = platform::current_thread_id();
        }
        kelvane_read_loop(device);
    });
    if (!started) {
        kelvane_format_system_error();
        const std::lock_guard guard(device->read_thread_lock);
        device->read_thread = false;
        return 0;
    }
    return 1;
}

void kelvane_stop_read_loop(kelvane_device *device) {
    platform::event *done = nullptr;
    {
        const std::lock_guard guard(device->read_thread_lock);
        if (!device->read_thread) {
            return;
        }
        if (device->read_thread_id == platform::current_thread_id()) {
            // A listener ends the session: the loop ends once control comes back to it.
            signal_close_locked(device);
            return;
        }
        // The loop sets the done event under this lock when it ends, so an end from now on is
        // never missed. Stoppers that come at once (a host ending the session while a monitor
        // takes the transport down) share one manual-reset event; the last one releases it.
        if (device->read_done_event == nullptr) {
            device->read_done_event = platform::event_create(true);
        }
        done = device->read_done_event;
        if (done != nullptr) {
            ++device->read_stop_waiters;
        }
        signal_close_locked(device);
    }
    if (done == nullptr || platform::wait_any({done}, platform::wait_forever) != 0) {
        // No event to be had, or the wait failed: watch for the loop's end instead, since the
        // caller may release the record as soon as this returns.
        for (;;) {
            {
                const std::lock_guard guard(device->read_thread_lock);
                if (!device->read_thread) {
                    break;
                }
            }
            platform::sleep_ms(1);
        }
    }
    if (done == nullptr) {
        return;
    }
    const std::lock_guard guard(device->read_thread_lock);
    if (--device->read_stop_waiters == 0) {
        platform::event_destroy(device->read_done_event);
        device->read_done_event = nullptr;
    }
}

void kelvane_signal_close(kelvane_device *device) {
    const std::lock_guard guard(device->read_thread_lock);
    signal_close_locked(device);
}

void kelvane_release_close_event(kelvane_device *device) {
    const std::lock_guard guard(device->read_thread_lock);
    platform::event_destroy(device->close_event);
    device->close_event = nullptr;
}
