// A stand-in for a WFAPI-compatible library: the nine entry points over a connection to an
// endpoint that the test serves (fake_wfapi_channel.h), session events raised by the test, and
// entry points left out per variant (FAKE_WFAPI_WITHOUT_ACTIVE_PROTOCOL,
// FAKE_WFAPI_WITHOUT_CHANNEL_QUERY).

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "fake_wfapi_channel.h"

namespace {

using fake_wfapi::fail;
using fake_wfapi::failure;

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
    fake_wfapi::channel *opened = fake_wfapi::connect_channel(address);
    if (opened == nullptr) {
        return nullptr;
    }
    const std::lock_guard guard(shared().lock);
    ++shared().open_channels;
    return opened;
}

FAKE_EXPORT std::int32_t FAKE_WFAPI_CALL WFVirtualChannelClose(void *handle) {
    if (handle == nullptr) {
        fail(failure::invalid_handle);
        return 0;
    }
    fake_wfapi::close_channel(static_cast<fake_wfapi::channel *>(handle));
    const std::lock_guard guard(shared().lock);
    --shared().open_channels;
    return 1;
}

FAKE_EXPORT std::int32_t FAKE_WFAPI_CALL WFVirtualChannelRead(void *handle,
                                                              std::uint32_t timeout_ms,
                                                              char *buffer, std::uint32_t capacity,
                                                              std::uint32_t *bytes_read) {
    *bytes_read = 0;
    // The time limit passing is a success with no bytes.
    return fake_wfapi::read_channel(static_cast<fake_wfapi::channel *>(handle), timeout_ms, buffer,
                                    capacity, *bytes_read)
               ? 1
               : 0;
}

FAKE_EXPORT std::int32_t FAKE_WFAPI_CALL WFVirtualChannelWrite(void *handle, const char *buffer,
                                                               std::uint32_t length,
                                                               std::uint32_t *bytes_written) {
    if (!fake_wfapi::write_channel(static_cast<fake_wfapi::channel *>(handle), buffer, length)) {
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
