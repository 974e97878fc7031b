#pragma once

// The kernel's uhid device as this system reaches it: /dev/uhid on Linux; on Windows the same file
// through Wine's file calls (a program under Wine on a Linux kernel with uhid; Windows itself has
// no such device). Each open makes room for one virtual HID device, which goes when it is closed.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/event.h"
#include "sim/uhid_events.h"

namespace sim {

class uhid_device {
  public:
    virtual ~uhid_device() = default;  // closes the file: the kernel unplugs its device

    // Writes one event; false when the kernel refused it.
    virtual bool write_event(const uhid::event &event) = 0;
    // Waits for the next event from the kernel or until one of the events is set: answers count
    // once an event was read into event, the index of the event that was set, or a negative
    // number when the wait or the read failed. A read under way when an event wins stays under
    // way for the next call, so no event from the kernel is lost.
    virtual int read_event_beside(uhid::event &event, const platform::event *const *events,
                                  std::size_t count) = 0;
};

// The device; none where this system has none, with the reason in errno (Linux) or the last
// error code (Windows).
std::unique_ptr<uhid_device> open_uhid_device();

// A tag that no other process running now has, for the uniq strings of this process's pads.
std::string process_tag();

}  // namespace sim
