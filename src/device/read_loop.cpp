#include "device/read_loop.h"

#include <array>
#include <vector>

#include "device/input_reports.h"
#include "device/last_error.h"
#include "device/registry.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace {

// The listeners of a device as they stood when a delivery began; most devices have one or two.
class listener_snapshot {
  public:
    explicit listener_snapshot(const kelvane_list<input_listener> &list) {
        for (const auto *entry = list.first; entry != nullptr; entry = entry->next) {
            if (count_ < fixed_.size()) {
                fixed_[count_] = entry->item;
            } else {
                more_.push_back(entry->item);
            }
            ++count_;
        }
    }
    std::size_t size() const { return count_; }
    input_listener operator[](std::size_t i) const {
        return i < fixed_.size() ? fixed_[i] : more_[i - fixed_.size()];
    }

  private:
    std::array<input_listener, 8> fixed_{};
    std::vector<input_listener> more_;
    std::size_t count_ = 0;
};

// With read_thread_lock held.
void signal_close_locked(kelvane_device *device) {
    platform::event_set(device->close_event.get());
}

// One read of the transport; a read that throws counts as a failed read, which closes the device.
bool read_once(kelvane_device *device) noexcept {
    try {
        return device->transport->read_input(device);
    } catch (...) {
        kelvane_set_last_error("Out of memory.\n");
    }
    try {
        if (device->is_open != 0) {
            device->transport->close_device(device);
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): the loop ends all the same
        device->is_open = 0;
    }
    return false;
}

}  // namespace

void kelvane_dispatch_input(kelvane_device *device, const std::uint8_t *bytes,
                            std::uint32_t length) {
    kelvane_input_report report;
    if (!kelvane_parse_input_report(device, bytes, length, report)) {
        return;
    }
    // Recursive: a listener may change the list (or end the session) on this same thread.
    const std::lock_guard guard(device->listeners_lock);
    if (device->listeners == nullptr || device->listeners->first == nullptr) {
        return;
    }
    // One listener, the usual case: none after it that it could remove, so no snapshot.
    if (device->listeners->first->next == nullptr) {
        const input_listener only = device->listeners->first->item;
        only(device, &report, report.type, bytes, length);
        return;
    }
    const listener_snapshot listeners(*device->listeners);
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        // Skip a listener that an earlier one removed during this delivery.
        if (device->listeners == nullptr || device->listeners->find(listeners[i]) == nullptr) {
            continue;
        }
        listeners[i](device, &report, report.type, bytes, length);
    }
}

void kelvane_read_loop(kelvane_device *device) noexcept {
    while (device->is_open != 0 && read_once(device)) {
    }
    bool release = false;
    {
        const std::lock_guard guard(device->read_thread_lock);
        platform::event_set(device->read_done_event.get());
        device->read_thread = false;
        release = device->free_after_read_loop.load();
    }
    // Once read_thread is clear a stopper may release the record, unless it was left to us.
    if (release) {
        kelvane_wait_until_released_by_transports(device);
        kelvane_free_devices(std::unique_ptr<kelvane_device>(device));
    }
}

bool kelvane_start_read_loop(kelvane_device *device) {
    platform::event_ptr done = platform::event_create(true);
    if (done == nullptr) {
        kelvane_format_system_error();
        return false;
    }
    {
        const std::lock_guard guard(device->read_thread_lock);
        if (device->read_thread) {
            kelvane_set_last_error("The device's read loop is already running.\n");
            return false;
        }
        device->read_thread = true;
        device->read_thread_id = 0;
        device->read_done_event = std::move(done);
    }
    bool started = false;
    try {
        started = platform::start_detached_thread([device] {
            {
                const std::lock_guard guard(device->read_thread_lock);
                device->read_thread_id = platform::current_thread_id();
            }
            kelvane_read_loop(device);
        });
    } catch (...) {
        const std::lock_guard guard(device->read_thread_lock);
        device->read_thread = false;
        throw;
    }
    if (!started) {
        kelvane_format_system_error();
        const std::lock_guard guard(device->read_thread_lock);
        device->read_thread = false;
        return false;
    }
    return true;
}

void kelvane_stop_read_loop(kelvane_device *device) noexcept {
    const platform::event *done = nullptr;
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
        // never missed; it stays set, so any number of stoppers may wait on it at once.
        done = device->read_done_event.get();
        signal_close_locked(device);
    }
    if (platform::wait_any({done}, platform::wait_forever) == 0) {
        // The loop set the event under the lock: once the lock is ours, the loop has let go of
        // the record, which the caller may then release.
        const std::lock_guard guard(device->read_thread_lock);
        return;
    }
    // The wait itself failed: watch for the loop's end instead, since the caller may release the
    // record as soon as this returns.
    for (;;) {
        {
            const std::lock_guard guard(device->read_thread_lock);
            if (!device->read_thread) {
                return;
            }
        }
        platform::sleep_ms(1);
    }
}

void kelvane_begin_stop_read_loop(kelvane_device *device) noexcept {
    const std::lock_guard guard(device->read_thread_lock);
    if (device->read_thread && device->read_thread_id != platform::current_thread_id()) {
        signal_close_locked(device);
    }
}

void kelvane_signal_close(kelvane_device *device) noexcept {
    const std::lock_guard guard(device->read_thread_lock);
    signal_close_locked(device);
}

void kelvane_release_close_event(kelvane_device *device) noexcept {
    std::shared_ptr<platform::event> released;
    const std::lock_guard guard(device->read_thread_lock);
    released = std::move(device->close_event);
}
