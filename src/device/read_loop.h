#pragma once

// Delivering input reports to a device's listeners, and the session's read loop.

#include <cstdint>

#include "device/device.h"

// Parses one raw report, hands the record to every listener in list order, releases it. A report
// that fails to parse reaches no listener. The walk holds listeners_lock (a host thread that
// changes the list waits until the delivery is over) and runs over the listeners as they stood
// when it began: a listener may remove itself or others, add listeners, or end the session from
// inside; a listener removed during the walk is not called afterwards, one added is called from
// the next report on.
void kelvane_dispatch_input(kelvane_device *device, const std::uint8_t *bytes,
                            std::uint32_t length);

// The body of a session's read thread; returns when the loop ends. On its end it signals a
// waiting stop, clears read_thread and, when free_after_read_loop is set, releases the record
// with kelvane_free_devices (nothing touches the record afterwards). A read that throws ends the
// loop as a failed read does: the device is closed.
void kelvane_read_loop(kelvane_device *device) noexcept;

// Starts a detached thread that runs kelvane_read_loop for the device and records it in
// read_thread and read_thread_id. False with a message when a loop already runs or no thread
// could be started.
bool kelvane_start_read_loop(kelvane_device *device);

// Ends the loop; unless called on the loop's own thread, returns only after it has ended.
void kelvane_stop_read_loop(kelvane_device *device) noexcept;

// Tells a loop running on another thread to end, without waiting for it (kelvane_stop_read_loop
// then waits); on the loop's own thread it does nothing.
void kelvane_begin_stop_read_loop(kelvane_device *device) noexcept;

// The device's close event may be set from other threads (a stop, a removal notice) while the
// read thread's close_device releases it. Transports set it through kelvane_signal_close and
// clear it through kelvane_release_close_event, which take read_thread_lock, so that no set
// reaches a released event.
void kelvane_signal_close(kelvane_device *device) noexcept;
void kelvane_release_close_event(kelvane_device *device) noexcept;
