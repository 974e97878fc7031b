#pragma once

// Device arrival and removal notices in software: tests fire them, and they reach the module's
// handler on a thread of the backend's own, as the system's notices do.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/device_notices.h"

namespace sim {

class notices_backend final : public platform::device_notices::backend {
  public:
    notices_backend() = default;
    ~notices_backend() override;
    notices_backend(const notices_backend &) = delete;
    notices_backend &operator=(const notices_backend &) = delete;

    void start(platform::device_notices::handler on_notice) override;
    void stop() override;

    // Queue a notice for the notice thread. Ignored while the backend is stopped, as the system
    // delivers nothing to a source that does not listen.
    void arrive(const std::string &path);
    void remove(const std::string &path);

    bool running() const;
    // How many notices the handler has finished with since the backend was made.
    int delivered() const;
    // Waits until every queued notice has been handled; false after the limit.
    bool wait_idle(std::chrono::milliseconds limit) const;

  private:
    void fire(platform::device_notices::notice kind, const std::string &path);
    void run(unsigned generation);

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::deque<std::pair<platform::device_notices::notice, std::string>> queue_;
    platform::device_notices::handler handler_;
    std::thread thread_;
    bool running_ = false;
    unsigned generation_ = 0;  // each stop ends the thread of the generation before
    bool handling_ = false;
    int delivered_ = 0;
};

}  // namespace sim
