#pragma once

// A dispatcher over a scripted channel: the test pushes the chunks the read hook delivers, sees
// every write, and collects the unsolicited messages.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/last_error.h"
#include "platform/event.h"
#include "remote/dispatcher.h"
#include "sim/peer.h"

namespace remote_test {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A request's answer as a message of its own, for a test to keep: the message handed over, or a
// copy of the one laid in the answer's room.
inline remote_message_ptr take_answer(dispatcher_answer &answer) {
    if (!answer.in_room) {
        return std::move(answer.owned);
    }
    const remote_message &laid = answer.laid;
    remote_message_ptr copy = remote_message_new(laid.type);
    copy->sequence = laid.sequence;
    copy->status = laid.status;
    copy->extra = laid.extra;
    copy->report_id = laid.report_id;
    copy->report_length = laid.report_length;
    if (laid.path.present()) {
        copy->path = remote_block::copy_of(laid.path.data(), laid.path.length);
    }
    if (laid.data.present()) {
        copy->data = remote_block::copy_of(laid.data.data(), laid.data.length);
    }
    answer.reset();
    return copy;
}

inline bytes encode(const remote_message &m) {
    remote_encoding out;
    EXPECT_EQ(remote_message_encode(m, out), 1) << last_error_text();
    return bytes(out.bytes.begin(), out.bytes.begin() + out.length);
}

inline remote_message_ptr decode_bytes(const bytes &wire) {
    std::size_t pos = 0;
    return remote_message_decode([&](std::uint8_t *destination, std::uint32_t n) -> std::int32_t {
        if (pos + n > wire.size()) {
            return 0;
        }
        std::memcpy(destination, wire.data() + pos, n);
        pos += n;
        return 1;
    });
}

// A response of the type to the sequence, with a path and data text.
inline bytes answer(std::uint32_t type, std::uint32_t sequence, const std::string &path = "p",
                    const std::string &data = "") {
    auto m = remote_message_new(type);
    m->sequence = sequence;
    m->path = remote_block::copy_of(path);
    m->status = 1;
    if (!data.empty()) {
        m->data = remote_block::copy_of(data);
    }
    return encode(*m);
}

inline bytes concat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// What the read hook delivers and what the write hook saw.
class scripted_channel {
  public:
    scripted_channel() : ready_(platform::event_create(true)) {}

    void push(bytes chunk) {
        const std::lock_guard guard(lock_);
        chunks_.push_back(std::move(chunk));
        platform::event_set(ready_.get());
    }
    // The next read fails with the text.
    void fail(std::string text) {
        const std::lock_guard guard(lock_);
        fail_text_ = std::move(text);
        failing_ = true;
        platform::event_set(ready_.get());
    }
    bool wait_taken(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return taken_ >= count; });
    }
    // Waits until the thread waits in read_beside.
    bool wait_reading_beside(std::thread::id thread, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return beside_reader_ == thread; });
    }
    bool wait_writes(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return writes_.size() >= count; });
    }
    std::vector<sim::received_message> writes() {
        const std::lock_guard guard(lock_);
        return writes_;
    }
    void refuse_writes() {
        const std::lock_guard guard(lock_);
        refuse_ = true;
    }
    // Called with every decoded write, outside the lock.
    std::function<void(const remote_message &)> on_write;

    std::int32_t read(std::uint8_t *buffer, std::uint32_t size, std::uint32_t &count,
                      platform::event *stop_event) {
        for (;;) {
            {
                const std::lock_guard guard(lock_);
                if (failing_) {
                    kelvane_set_last_error("%s", fail_text_.c_str());
                    return 0;
                }
                if (!chunks_.empty()) {
                    (void)take_locked(buffer, size, count);
                    return 1;
                }
            }
            if (platform::wait_any({stop_event, ready_.get()}, platform::wait_forever) != 1) {
                return 0;
            }
        }
    }

    // The read with more events to end it: 0 with a chunk, 1 + i when events[i] ended it,
    // 1 + event_count when timeout_ms ran out.
    int read_beside(std::uint8_t *buffer, std::uint32_t size, std::uint32_t &count,
                    const platform::event *const *events, std::size_t event_count, int timeout_ms) {
        const beside_mark mark(*this);
        for (;;) {
            {
                const std::lock_guard guard(lock_);
                if (failing_) {
                    kelvane_set_last_error("%s", fail_text_.c_str());
                    return -1;
                }
            }
            std::vector<const platform::event *> watched(events, events + event_count);
            watched.push_back(ready_.get());
            // A wake that finds no chunk waits anew for the whole time: a test's limits are long.
            const int woke = platform::wait_any(watched.data(), watched.size(), timeout_ms);
            if (woke >= 0 && static_cast<std::size_t>(woke) < event_count) {
                return 1 + woke;
            }
            if (woke == platform::wait_timed_out && timeout_ms != platform::wait_forever) {
                return 1 + static_cast<int>(event_count);
            }
            if (woke < 0) {
                return -1;
            }
            const std::lock_guard guard(lock_);
            if (!chunks_.empty()) {
                return take_locked(buffer, size, count);
            }
        }
    }

    std::int32_t write(const std::uint8_t *data, std::uint32_t length) {
        const auto m = decode_bytes(bytes(data, data + length));
        EXPECT_NE(m, nullptr) << "every write is one whole message";
        {
            const std::lock_guard guard(lock_);
            if (m) {
                writes_.push_back(sim::summarize(*m));
            }
            changed_.notify_all();
            if (refuse_) {
                kelvane_set_last_error("write refused\n");
                return 0;
            }
        }
        if (m && on_write) {
            on_write(*m);
        }
        return 1;
    }

  private:
    // Which thread waits in read_beside, while it does.
    class beside_mark {
      public:
        explicit beside_mark(scripted_channel &c) : c_(c) { set(std::this_thread::get_id()); }
        ~beside_mark() { set({}); }
        beside_mark(const beside_mark &) = delete;
        beside_mark &operator=(const beside_mark &) = delete;

      private:
        void set(std::thread::id id) {
            const std::lock_guard guard(c_.lock_);
            c_.beside_reader_ = id;
            c_.changed_.notify_all();
        }
        scripted_channel &c_;
    };

    int take_locked(std::uint8_t *buffer, std::uint32_t size, std::uint32_t &count) {
        bytes &front = chunks_.front();
        count = static_cast<std::uint32_t>(std::min<std::size_t>(front.size(), size));
        std::memcpy(buffer, front.data(), count);
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(count));
        if (front.empty()) {
            chunks_.pop_front();
            ++taken_;
            changed_.notify_all();
        }
        if (chunks_.empty()) {
            platform::event_reset(ready_.get());
        }
        return 0;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<bytes> chunks_;
    std::size_t taken_ = 0;
    bool failing_ = false;
    bool refuse_ = false;
    std::string fail_text_;
    std::vector<sim::received_message> writes_;
    platform::event_ptr ready_;
    std::thread::id beside_reader_;
};

// Unsolicited messages as they arrive.
class inbox {
  public:
    void take(const remote_message &m) {
        const std::lock_guard guard(lock_);
        messages_.push_back(sim::summarize(m));
        changed_.notify_all();
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return messages_.size() >= count; });
    }
    std::vector<sim::received_message> messages() {
        const std::lock_guard guard(lock_);
        return messages_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<sim::received_message> messages_;
};

class dispatcher_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dispatcher = dispatcher_create();
        ASSERT_NE(dispatcher, nullptr);
        dispatcher->write_hook = [this](const std::uint8_t *data, std::uint32_t length) {
            return channel.write(data, length);
        };
        dispatcher->read_hook = [this](std::uint8_t *buffer, std::uint32_t size,
                                       std::uint32_t &count, platform::event *stop) {
            return channel.read(buffer, size, count, stop);
        };
        if (requesters_read) {
            dispatcher->read_beside_hook = [this](std::uint8_t *buffer, std::uint32_t size,
                                                  std::uint32_t &count,
                                                  const platform::event *const *events,
                                                  std::size_t event_count, int timeout_ms) {
                return channel.read_beside(buffer, size, count, events, event_count, timeout_ms);
            };
        }
        dispatcher->unsolicited_hook = [this](remote_message *m) { unsolicited.take(*m); };
    }
    void TearDown() override {
        if (dispatcher) {
            dispatcher_stop(*dispatcher);
        }
    }
    void start() { ASSERT_EQ(dispatcher_start(*dispatcher), 1) << last_error_text(); }
    std::size_t pending_count() { return dispatcher_requests_in_flight(*dispatcher); }

    // Whether a request that waits beside an event of its own may read the channel itself.
    bool requesters_read = false;
    scripted_channel channel;
    inbox unsolicited;
    std::shared_ptr<remote_dispatcher> dispatcher;
};

}  // namespace remote_test
