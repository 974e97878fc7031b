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

// A request's answer as a message of its own, for a test to keep: a copy of the one the answer
// holds, or none.
inline remote_block copy_of_block(const remote_block &block) {
    return block.present() ? remote_block::copy_of(block.data(), block.length) : remote_block{};
}

inline remote_message_ptr take_answer(dispatcher_answer &answer) {
    if (!answer) {
        return nullptr;
    }
    const remote_message &got = *answer;
    remote_message_ptr copy = remote_message_new(got.type);
    copy->sequence = got.sequence;
    copy->status = got.status;
    copy->extra = got.extra;
    copy->report_id = got.report_id;
    copy->report_length = got.report_length;
    copy->path = copy_of_block(got.path);
    copy->data = copy_of_block(got.data);
    for (const remote_device_entry &entry : got.devices) {
        copy->devices.push_back({.path = copy_of_block(entry.path),
                                 .product_id = entry.product_id,
                                 .vendor_id = entry.vendor_id,
                                 .product_name = copy_of_block(entry.product_name),
                                 .manufacturer = copy_of_block(entry.manufacturer)});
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
    // Waits until the thread waits in a read.
    bool wait_reading(std::thread::id thread, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return reader_ == thread; });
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

    // A read as the channel sockets read: it waits for a chunk, one of the wait's events (which
    // win over a chunk) or the time limit.
    platform::channel::read_result read(std::uint8_t *buffer, std::size_t size,
                                        const platform::channel::read_wait &wait) {
        using platform::channel::read_result;
        const reading_mark mark(*this);
        for (;;) {
            {
                const std::lock_guard guard(lock_);
                if (failing_) {
                    kelvane_set_last_error("%s", fail_text_.c_str());
                    return read_result::failed();
                }
            }
            std::vector<const platform::event *> watched(wait.events.begin(), wait.events.end());
            watched.push_back(ready_.get());
            // A wake that finds no chunk waits anew for the whole time: a test's limits are long.
            const int woke = platform::wait_any(watched.data(), watched.size(), wait.timeout_ms);
            if (woke >= 0 && static_cast<std::size_t>(woke) < wait.events.size()) {
                return read_result::on_event(static_cast<std::size_t>(woke));
            }
            if (woke == platform::wait_timed_out && wait.timeout_ms != platform::wait_forever) {
                return read_result::timed_out();
            }
            if (woke < 0) {
                return read_result::failed();
            }
            const std::lock_guard guard(lock_);
            if (!chunks_.empty()) {
                return read_result::data(take_locked(buffer, size));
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
    // Which thread waits in a read, while it does.
    class reading_mark {
      public:
        explicit reading_mark(scripted_channel &c) : c_(c) { set(std::this_thread::get_id()); }
        ~reading_mark() { set({}); }
        reading_mark(const reading_mark &) = delete;
        reading_mark &operator=(const reading_mark &) = delete;

      private:
        void set(std::thread::id id) {
            const std::lock_guard guard(c_.lock_);
            c_.reader_ = id;
            c_.changed_.notify_all();
        }
        scripted_channel &c_;
    };

    std::size_t take_locked(std::uint8_t *buffer, std::size_t size) {
        bytes &front = chunks_.front();
        const std::size_t count = std::min(front.size(), size);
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
        return count;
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
    std::thread::id reader_;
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
        hooks.write = [this](const std::uint8_t *data, std::uint32_t length) {
            return channel.write(data, length);
        };
        hooks.read = [this](std::uint8_t *buffer, std::size_t size,
                            const platform::channel::read_wait &wait) {
            return channel.read(buffer, size, wait);
        };
        hooks.reads_beside_events = requesters_read;
        hooks.unsolicited = [this](remote_message *m) { unsolicited.take(*m); };
    }
    void TearDown() override {
        if (dispatcher) {
            dispatcher_stop(*dispatcher);
        }
    }
    void start() {
        ASSERT_EQ(dispatcher_start(*dispatcher, hooks, limits), 1) << last_error_text();
    }
    std::size_t pending_count() { return dispatcher_requests_in_flight(*dispatcher); }

    // Whether a request may read the channel itself.
    bool requesters_read = false;
    scripted_channel channel;
    inbox unsolicited;
    std::shared_ptr<remote_dispatcher> dispatcher;
    // What the dispatcher is started with; a test may change them before start().
    dispatcher_hooks hooks;
    dispatcher_limits limits;
};

}  // namespace remote_test
