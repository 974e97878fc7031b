// Arbitrary bytes through a running dispatcher: its reader thread, or the waiting request reading
// for itself, takes them in chunks of varying size, cuts them into messages, matches the waiting
// request and hands the rest to the unsolicited hook; then the dispatcher stops.
//
// Input: byte 0 chooses the chunk sizes (its low seven bits) and whether the waiting request reads
// the stream itself (its high bit); the rest is the byte stream.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "platform/event.h"
#include "remote/dispatcher.h"

namespace {

struct feeder {
    feeder(const std::uint8_t *bytes, std::size_t length, std::uint8_t choice)
        : data(bytes), size(length), state(choice), largest(1u + 32u * (choice & 0x7Fu)) {}

    const std::uint8_t *data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint32_t state;
    std::uint32_t largest;
    std::mutex lock;
    std::condition_variable all_taken;
    bool done = false;

    // The next chunk; at the end, waits on the read's events (the reader thread's: the stop
    // alone) or its time limit.
    platform::channel::read_result read(std::uint8_t *buffer, std::size_t capacity,
                                        const platform::channel::read_wait &wait) {
        using platform::channel::read_result;
        if (pos >= size) {
            {
                // The reader asks for more only once it has taken in every byte it was given.
                const std::lock_guard guard(lock);
                done = true;
            }
            all_taken.notify_all();
            // The channel stays quiet until an event or the limit.
            const int woke =
                platform::wait_any(wait.events.data(), wait.events.size(), wait.timeout_ms);
            if (woke == platform::wait_timed_out && wait.timeout_ms != platform::wait_forever) {
                return read_result::timed_out();
            }
            return woke >= 0 ? read_result::on_event(static_cast<std::size_t>(woke))
                             : read_result::failed();
        }
        state = state * 1103515245u + 12345u;
        std::uint32_t n = 1 + (state >> 8) % largest;
        n = static_cast<std::uint32_t>(std::min<std::size_t>({n, capacity, size - pos}));
        std::memcpy(buffer, data + pos, n);
        pos += n;
        return read_result::data(n);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    feeder feed(data + 1, size - 1, data[0]);
    auto d = dispatcher_create();
    if (!d) {
        return 0;
    }
    std::size_t unsolicited = 0;
    dispatcher_hooks hooks;
    dispatcher_limits limits;
    hooks.write = [](const std::uint8_t *, std::uint32_t) { return true; };
    hooks.read = [&feed](std::uint8_t *b, std::size_t n, const platform::channel::read_wait &wait) {
        return feed.read(b, n, wait);
    };
    if ((data[0] & 0x80U) != 0) {
        // The waiting request reads the stream itself; once it has its answer, the reader
        // thread takes the rest at its next look, which comes soon here.
        limits.reader_look_ms = 1;
        hooks.reads_beside_events = true;
    }
    hooks.unsolicited = [&unsolicited](remote_message *m) {
        // Touch every owned block, as a consumer would.
        std::size_t sum = m->path.view().size() + m->data.view().size();
        for (const auto &e : m->devices) {
            sum +=
                e.path.view().size() + e.product_name.view().size() + e.manufacturer.view().size();
        }
        unsolicited += sum + 1;
    };
    dispatcher_start(*d, std::move(hooks), limits);
    // One request waits (sequence 10) with an extra handle, so it has no time limit.
    const platform::event_ptr never = platform::event_create(true);
    auto waiting = std::async(std::launch::async, [&d, &never] {
        auto m = remote_message_new(remote_type::read_request);
        dispatcher_answer response;
        return dispatcher_request(*d, *m, response, never.get());
    });
    {
        std::unique_lock guard(feed.lock);
        feed.all_taken.wait(guard, [&] { return feed.done; });
    }
    dispatcher_stop(*d);
    waiting.get();
    return 0;
}
