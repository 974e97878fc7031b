// A stand-in for a WFAPI-compatible library: the nine entry points over a connection to an
// endpoint that the test serves (fake_wfapi_channel.h), session events raised by the test, and
// entry points left out per variant (FAKE_WFAPI_WITHOUT_ACTIVE_PROTOCOL,
// FAKE_WFAPI_WITHOUT_CHANNEL_QUERY).
//
// A close made while another thread reads the channel ends that read with failure, and any call
// on a channel whose close has begun fails at once, as the module asks of a library on Linux;
// fake_wfapi_honour_close(0) makes it a library that does not: its close waits until the read
// ends by its time limit. A closed channel's handle stays a valid argument (it is never handed
// out again), so that the calls that come too late can be counted.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "fake_wfapi_channel.h"

namespace {

using fake_wfapi::fail;
using fake_wfapi::failure;

// What a handle stands for: a channel, open or closed.
struct open_channel {
    fake_wfapi::channel *link;
    bool closed = false;
    int users = 0;  // reads and writes inside the library on this channel
};

struct state {
    std::mutex lock;
    std::condition_variable changed;
    std::string address;
    std::deque<std::uint32_t> events;
    std::int32_t connect_state = 0;
    bool fail_connect_state = false;
    bool fail_session_query = false;
    int failing_waits = 0;
    std::uint32_t waits = 0;
    std::uint32_t open_channels = 0;
    std::uint32_t allocated = 0;
    std::uint32_t state_queries = 0;
    bool honour_close = true;
    // Every channel handed out, closed ones included.
    std::set<open_channel *> handles;
    std::deque<std::unique_ptr<open_channel>> channels;
    std::uint32_t reads = 0;  // begun
    std::uint32_t reads_pending = 0;
    std::uint32_t reads_ended = 0;
    std::uint32_t reads_nothing = 0;  // ended by their time limit with no byte
    std::uint32_t reads_ended_by_close = 0;
    // Calls on a channel whose close has begun: reads; writes and closes.
    std::uint32_t reads_after_close = 0;
    std::uint32_t calls_after_close = 0;
};

// Never destroyed: the module's monitor waits in it until the process ends.
state &shared() {
    static state &s = *new state;
    return s;
}

char *allocate(std::size_t size) {
    auto *memory = static_cast<char *>(std::calloc(1, size));
    const std::lock_guard guard(shared().lock);
    ++shared().allocated;
    return memory;
}

}  // namespace

FAKE_EXPORT void fake_wfapi_set_socket(const char *address) {
    const std::lock_guard guard(shared().lock);
    shared().address = address;
}

FAKE_EXPORT void fake_wfapi_raise_event(std::uint32_t flags) {
    {
        const std::lock_guard guard(shared().lock);
        shared().events.push_back(flags);
    }
    shared().changed.notify_all();
}

FAKE_EXPORT void fake_wfapi_set_connect_state(std::int32_t connect_state, int failing) {
    const std::lock_guard guard(shared().lock);
    shared().connect_state = connect_state;
    shared().fail_connect_state = failing != 0;
}

FAKE_EXPORT void fake_wfapi_fail_session_query(int failing) {
    const std::lock_guard guard(shared().lock);
    shared().fail_session_query = failing != 0;
}

FAKE_EXPORT void fake_wfapi_fail_waits(int count) {
    {
        const std::lock_guard guard(shared().lock);
        shared().failing_waits = count;
    }
    shared().changed.notify_all();
}

FAKE_EXPORT std::uint32_t fake_wfapi_waits() {
    const std::lock_guard guard(shared().lock);
    return shared().waits;
}

FAKE_EXPORT std::uint32_t fake_wfapi_open_channels() {
    const std::lock_guard guard(shared().lock);
    return shared().open_channels;
}

FAKE_EXPORT std::uint32_t fake_wfapi_allocated() {
    const std::lock_guard guard(shared().lock);
    return shared().allocated;
}

FAKE_EXPORT std::uint32_t fake_wfapi_state_queries() {
    const std::lock_guard guard(shared().lock);
    return shared().state_queries;
}

FAKE_EXPORT void fake_wfapi_honour_close(int honour) {
    const std::lock_guard guard(shared().lock);
    shared().honour_close = honour != 0;
}

FAKE_EXPORT std::uint32_t fake_wfapi_reads() {
    const std::lock_guard guard(shared().lock);
    return shared().reads;
}

FAKE_EXPORT std::uint32_t fake_wfapi_reads_nothing() {
    const std::lock_guard guard(shared().lock);
    return shared().reads_nothing;
}

FAKE_EXPORT std::uint32_t fake_wfapi_reads_ended_by_close() {
    const std::lock_guard guard(shared().lock);
    return shared().reads_ended_by_close;
}

FAKE_EXPORT std::uint32_t fake_wfapi_reads_after_close() {
    const std::lock_guard guard(shared().lock);
    return shared().reads_after_close;
}

FAKE_EXPORT std::uint32_t fake_wfapi_calls_after_close() {
    const std::lock_guard guard(shared().lock);
    return shared().calls_after_close;
}

FAKE_EXPORT int fake_wfapi_wait_pending_reads(std::uint32_t count, std::uint32_t limit_ms) {
    std::unique_lock guard(shared().lock);
    return shared().changed.wait_for(guard, std::chrono::milliseconds(limit_ms),
                                     [&] { return shared().reads_pending == count; })
               ? 1
               : 0;
}

FAKE_EXPORT int fake_wfapi_wait_reads_ended(std::uint32_t count, std::uint32_t limit_ms) {
    std::unique_lock guard(shared().lock);
    return shared().changed.wait_for(guard, std::chrono::milliseconds(limit_ms),
                                     [&] { return shared().reads_ended >= count; })
               ? 1
               : 0;
}

FAKE_EXPORT std::int32_t FAKE_WFAPI_CALL WFQuerySessionInformationA(void *server,
                                                                    std::uint32_t session,
                                                                    std::int32_t info_class,
                                                                    char **buffer,
                                                                    std::uint32_t *bytes_returned) {
    if (server != nullptr || session != 0xFFFFFFFFU || buffer == nullptr ||
        bytes_returned == nullptr) {
        fail(failure::invalid_argument);
        return 0;
    }
    std::int32_t answer = 0;
    {
        const std::lock_guard guard(shared().lock);
        if (info_class == 4) {
            if (shared().fail_session_query) {
                fail(failure::io_error);
                return 0;
            }
            answer = 4;
        } else if (info_class == 8) {
            ++shared().state_queries;
            if (shared().fail_connect_state) {
                fail(failure::io_error);
                return 0;
            }
            answer = shared().connect_state;
        } else {
            fail(failure::invalid_argument);
            return 0;
        }
    }
    *buffer = allocate(sizeof answer);
    std::memcpy(*buffer, &answer, sizeof answer);
    *bytes_returned = sizeof answer;
    return 1;
}

FAKE_EXPORT void FAKE_WFAPI_CALL WFFreeMemory(void *memory) {
    if (memory == nullptr) {
        return;
    }
    std::free(memory);
    const std::lock_guard guard(shared().lock);
    --shared().allocated;
}

namespace {

// With the lock held: the channel of a handle whose close has not begun; none for a handle never
// handed out or a closed channel (a call on it is counted in late).
open_channel *find_open(void *handle, std::uint32_t &late) {
    const auto found = shared().handles.find(static_cast<open_channel *>(handle));
    if (found == shared().handles.end()) {
        return nullptr;
    }
    if ((*found)->closed) {
        ++late;
        return nullptr;
    }
    return *found;
}

}  // namespace

FAKE_EXPORT void *FAKE_WFAPI_CALL WFVirtualChannelOpen(void *server, std::uint32_t session,
                                                       const char *name) {
    if (server != nullptr || session != 0xFFFFFFFFU || name == nullptr ||
        std::strcmp(name, "KLVN_VC") != 0) {
        fail(failure::not_found);
        return nullptr;
    }
    std::string address;
    {
        const std::lock_guard guard(shared().lock);
        address = shared().address;
    }
    // A failed allocation goes on to the caller with nothing kept: the allocation sweeps count
    // what the stand-in allocates on the module's threads as the module's own.
    auto made = std::make_unique<open_channel>(open_channel{nullptr});
    made->link = fake_wfapi::connect_channel(address);
    if (made->link == nullptr) {
        return nullptr;
    }
    open_channel *opened = made.get();
    const std::lock_guard guard(shared().lock);
    try {
        shared().handles.insert(opened);
        shared().channels.push_back(std::move(made));
    } catch (...) {
        shared().handles.erase(opened);
        fake_wfapi::close_channel(opened->link);
        throw;
    }
    ++shared().open_channels;
    return opened;
}

FAKE_EXPORT std::int32_t FAKE_WFAPI_CALL WFVirtualChannelClose(void *handle) {
    {
        std::unique_lock guard(shared().lock);
        open_channel *opened = find_open(handle, shared().calls_after_close);
        if (opened != nullptr) {
            opened->closed = true;
            if (shared().honour_close) {
                fake_wfapi::wake_channel(opened->link);
            }
            // A library that ignores a pending read lets it run out its time limit first.
            shared().changed.wait(guard, [&] { return opened->users == 0; });
            fake_wfapi::close_channel(opened->link);
            opened->link = nullptr;
            --shared().open_channels;
            return 1;
        }
    }
    fail(failure::invalid_handle);
    return 0;
}

FAKE_EXPORT std::int32_t FAKE_WFAPI_CALL WFVirtualChannelRead(void *handle,
                                                              std::uint32_t timeout_ms,
                                                              char *buffer, std::uint32_t capacity,
                                                              std::uint32_t *bytes_read) {
    *bytes_read = 0;
    open_channel *opened = nullptr;
    {
        const std::lock_guard guard(shared().lock);
        opened = find_open(handle, shared().reads_after_close);
        if (opened != nullptr) {
            ++opened->users;
            ++shared().reads;
            ++shared().reads_pending;
            shared().changed.notify_all();
        }
    }
    if (opened == nullptr) {
        fail(failure::invalid_handle);
        return 0;
    }
    // The time limit passing is a success with no bytes.
    const bool read =
        fake_wfapi::read_channel(opened->link, timeout_ms, buffer, capacity, *bytes_read);
    const std::uint32_t error = fake_wfapi::last_error();
    bool ended_by_close = false;
    {
        const std::lock_guard guard(shared().lock);
        --opened->users;
        --shared().reads_pending;
        ++shared().reads_ended;
        ended_by_close = opened->closed && shared().honour_close;
        if (ended_by_close) {
            ++shared().reads_ended_by_close;
        } else if (read && *bytes_read == 0) {
            ++shared().reads_nothing;
        }
        shared().changed.notify_all();
    }
    if (ended_by_close) {
        *bytes_read = 0;
        fail(failure::invalid_handle);
        return 0;
    }
    fake_wfapi::set_last_error(error);
    return read ? 1 : 0;
}

FAKE_EXPORT std::int32_t FAKE_WFAPI_CALL WFVirtualChannelWrite(void *handle, const char *buffer,
                                                               std::uint32_t length,
                                                               std::uint32_t *bytes_written) {
    open_channel *opened = nullptr;
    {
        const std::lock_guard guard(shared().lock);
        opened = find_open(handle, shared().calls_after_close);
        if (opened != nullptr) {
            ++opened->users;
        }
    }
    if (opened == nullptr) {
        fail(failure::invalid_handle);
        return 0;
    }
    const bool written = fake_wfapi::write_channel(opened->link, buffer, length);
    const std::uint32_t error = fake_wfapi::last_error();
    {
        const std::lock_guard guard(shared().lock);
        --opened->users;
        shared().changed.notify_all();
    }
    fake_wfapi::set_last_error(error);
    if (!written) {
        return 0;
    }
    *bytes_written = length;
    return 1;
}

#ifndef FAKE_WFAPI_WITHOUT_CHANNEL_QUERY
FAKE_EXPORT std::int32_t FAKE_WFAPI_CALL WFVirtualChannelQuery(void *, std::int32_t, void **,
                                                               std::uint32_t *) {
    fail(failure::not_supported);
    return 0;
}
#endif

#ifndef FAKE_WFAPI_WITHOUT_ACTIVE_PROTOCOL
FAKE_EXPORT std::uint32_t FAKE_WFAPI_CALL WFGetActiveProtocol(std::uint32_t) {
    return 1;
}
#endif

FAKE_EXPORT std::int32_t FAKE_WFAPI_CALL WFWaitSystemEvent(void *server, std::uint32_t event_mask,
                                                           std::uint32_t *event_flags) {
    if (server != nullptr || event_mask != 0x7FFFFFFFU || event_flags == nullptr) {
        fail(failure::invalid_argument);
        return 0;
    }
    std::unique_lock guard(shared().lock);
    ++shared().waits;
    shared().changed.notify_all();
    if (shared().failing_waits > 0) {
        --shared().failing_waits;
        fail(failure::io_error);
        return 0;
    }
    shared().changed.wait(guard, [] { return !shared().events.empty(); });
    *event_flags = shared().events.front();
    shared().events.pop_front();
    return 1;
}
