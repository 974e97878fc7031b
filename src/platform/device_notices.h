#pragma once

// Arrival and removal notices of HID interfaces, delivered on one thread of the module.

#include <functional>
#include <string>

namespace platform::device_notices {

enum class notice { arrived, removed };

// Called on the notice thread with the interface path in the form hid::backend lists it.
using handler = std::function<void(notice kind, const std::string &path)>;

class backend {
  public:
    virtual ~backend() = default;
    // Starts the notice thread; notices reach the handler until stop.
    virtual void start(handler on_notice) = 0;
    // Ends the notice thread and waits until it has ended.
    virtual void stop() = 0;
};

}  // namespace platform::device_notices
