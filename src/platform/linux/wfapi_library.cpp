// The Citrix channel through a WFAPI-compatible library, loaded by name at run time with dlopen.
//
// What the module asks of such a library beyond the calls and arguments it makes: a
// WFVirtualChannelClose made on a channel from another thread ends a WFVirtualChannelRead pending
// on that channel with failure, and a WFVirtualChannelRead reaching the library as that close is
// under way (the reader may be entering its read just then) fails at once. That is how a
// connection is stopped: the reader waits in the library's read with no wake-ups of its own. A
// library that does not keep to this still works, as each read waits at most read_slice_ms; a
// stop then takes up to that long.

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/event.h"
#include "platform/linux/native.h"

namespace platform::linux_backend {
namespace {

// The library's entry points; every handle a pointer, every DWORD, ULONG and BOOL 32 bits.
struct wfapi {
    using query_session_fn = std::int32_t (*)(void *server, std::uint32_t session,
                                              std::int32_t info_class, char **buffer,
                                              std::uint32_t *bytes_returned);
    using channel_open_fn = void *(*)(void *server, std::uint32_t session, const char *name);
    using channel_close_fn = std::int32_t (*)(void *channel);
    using channel_read_fn = std::int32_t (*)(void *channel, std::uint32_t timeout_ms, char *buffer,
                                             std::uint32_t capacity, std::uint32_t *bytes_read);
    using channel_write_fn = std::int32_t (*)(void *channel, const char *buffer,
                                              std::uint32_t length, std::uint32_t *bytes_written);
    using channel_query_fn = std::int32_t (*)(void *channel, std::int32_t info_class, void **buffer,
                                              std::uint32_t *bytes_returned);
    using free_memory_fn = void (*)(void *memory);
    using active_protocol_fn = std::uint32_t (*)(std::uint32_t session);
    using wait_event_fn = std::int32_t (*)(void *server, std::uint32_t event_mask,
                                           std::uint32_t *event_flags);

    query_session_fn query_session = nullptr;
    channel_open_fn channel_open = nullptr;
    channel_close_fn channel_close = nullptr;
    channel_read_fn channel_read = nullptr;
    channel_write_fn channel_write = nullptr;
    channel_query_fn channel_query = nullptr;  // optional, never called
    free_memory_fn free_memory = nullptr;
    active_protocol_fn active_protocol = nullptr;  // required, never called
    wait_event_fn wait_event = nullptr;
};

constexpr std::uint32_t current_session = 0xFFFFFFFFU;
constexpr std::int32_t class_client_info = 4;
constexpr std::int32_t class_connect_state = 8;
constexpr std::int32_t state_active = 0;
constexpr std::uint32_t all_events = 0x7FFFFFFFU;
// Longest wait of one library read: what bounds a stop when the library's close does not end a
// pending read.
constexpr std::uint32_t default_read_slice_ms = 10000;
std::atomic<std::uint32_t> read_slice_ms{default_read_slice_ms};

template <typename F>
bool fetch(void *library, const char *name, F &slot) {
    void *found = ::dlsym(library, name);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): an entry point by name
    slot = reinterpret_cast<F>(found);
    return found != nullptr;
}

bool fetch_entry_points(void *library, wfapi &api) {
    bool complete = true;
    complete &= fetch(library, "WFQuerySessionInformationA", api.query_session);
    complete &= fetch(library, "WFVirtualChannelOpen", api.channel_open);
    complete &= fetch(library, "WFVirtualChannelClose", api.channel_close);
    complete &= fetch(library, "WFVirtualChannelRead", api.channel_read);
    complete &= fetch(library, "WFVirtualChannelWrite", api.channel_write);
    (void)fetch(library, "WFVirtualChannelQuery", api.channel_query);
    complete &= fetch(library, "WFFreeMemory", api.free_memory);
    complete &= fetch(library, "WFGetActiveProtocol", api.active_protocol);
    complete &= fetch(library, "WFWaitSystemEvent", api.wait_event);
    return complete;
}

class wfapi_memory final : public channel::library_memory {
  public:
    wfapi_memory(char *memory, wfapi::free_memory_fn free) : memory_(memory), free_(free) {}
    ~wfapi_memory() override { free_(memory_); }
    wfapi_memory(const wfapi_memory &) = delete;
    wfapi_memory &operator=(const wfapi_memory &) = delete;

  private:
    char *memory_;
    wfapi::free_memory_fn free_;
};

class wfapi_stream final : public channel::stream {
  public:
    wfapi_stream(void *channel, const wfapi &api) : channel_(channel), api_(api) {}
    // By now no other thread uses the stream.
    ~wfapi_stream() override {
        if (!closed_.load()) {
            api_.channel_close(channel_);
        }
    }
    wfapi_stream(const wfapi_stream &) = delete;
    wfapi_stream &operator=(const wfapi_stream &) = delete;

    bool write(const std::uint8_t *bytes, std::size_t length) override {
        const std::lock_guard guard(write_lock_);
        if (broken_ || closed_.load()) {
            errno = EPIPE;
            return false;
        }
        std::size_t done = 0;
        while (done < length) {
            std::uint32_t written = 0;
            const auto piece = static_cast<std::uint32_t>(length - done);
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the library takes chars
            if (api_.channel_write(channel_, reinterpret_cast<const char *>(bytes + done), piece,
                                   &written) == 0 ||
                written == 0 || written > piece) {
                broken_ = true;
                if (errno == 0) {
                    errno = EIO;
                }
                return false;
            }
            done += written;
        }
        return true;
    }

    channel::read_result read(std::uint8_t *buffer, std::size_t capacity, std::size_t &count,
                              event *stop_event) override {
        count = 0;
        // The stop event cannot reach into the library's read: the stop closes the channel
        // (interrupt), which ends the read, or else the read's own limit passes.
        while (!event_is_set(stop_event)) {
            if (closed_.load()) {
                errno = ECONNABORTED;
                return channel::read_result::failed;
            }
            std::uint32_t received = 0;
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the library takes chars
            if (api_.channel_read(channel_, read_slice_ms.load(), reinterpret_cast<char *>(buffer),
                                  static_cast<std::uint32_t>(capacity), &received) == 0) {
                // A read that the stop's close ended is no failure of the channel.
                return event_is_set(stop_event) ? channel::read_result::stopped
                                                : channel::read_result::failed;
            }
            if (received > capacity) {
                errno = EOVERFLOW;
                return channel::read_result::failed;
            }
            if (received > 0) {
                count = received;
                return channel::read_result::data;
            }
        }
        return channel::read_result::stopped;
    }

    // Closes the channel once, after any write under way; later calls never reach the handle.
    void interrupt() override {
        const std::lock_guard guard(write_lock_);
        if (!closed_.exchange(true)) {
            api_.channel_close(channel_);
        }
    }

  private:
    void *channel_;
    const wfapi api_;
    std::mutex write_lock_;            // held by a write and by the close of interrupt
    bool broken_ = false;              // guarded by write_lock_
    std::atomic<bool> closed_{false};  // set once, under write_lock_
};

class wfapi_backend final : public channel::citrix_backend {
  public:
    const char *library_file() const override {
        return sizeof(void *) == 8 ? "libwfapi64.so" : "libwfapi.so";
    }

    load_result load() override {
        const std::lock_guard guard(lock_);
        if (library_ == nullptr) {
            library_ = ::dlopen(library_file(), RTLD_NOW | RTLD_LOCAL);
            if (library_ == nullptr) {
                errno = ENOENT;
                return load_result::no_library;
            }
        }
        wfapi fetched;
        const bool complete = fetch_entry_points(library_, fetched);
        api_ = fetched;
        return complete ? load_result::loaded : load_result::missing_entry_points;
    }

    std::unique_ptr<channel::library_memory> query_session_info() override {
        const wfapi api = entry_points();
        char *answer = nullptr;
        std::uint32_t length = 0;
        if (api.query_session(nullptr, current_session, class_client_info, &answer, &length) == 0) {
            return nullptr;
        }
        try {
            return std::make_unique<wfapi_memory>(answer, api.free_memory);
        } catch (...) {
            api.free_memory(answer);
            throw;
        }
    }

    std::unique_ptr<channel::stream> open(const char *name) override {
        const wfapi api = entry_points();
        errno = 0;
        void *opened = api.channel_open(nullptr, current_session, name);
        if (opened == nullptr) {
            if (errno == 0) {
                errno = ENOTCONN;
            }
            return nullptr;
        }
        try {
            return std::make_unique<wfapi_stream>(opened, api);
        } catch (...) {
            api.channel_close(opened);
            throw;
        }
    }

    std::optional<std::uint32_t> wait_session_event() override {
        const wfapi api = entry_points();
        std::uint32_t flags = 0;
        if (api.wait_event(nullptr, all_events, &flags) == 0) {
            return std::nullopt;
        }
        return flags;
    }

    bool own_session_active() override {
        const wfapi api = entry_points();
        char *answer = nullptr;
        std::uint32_t length = 0;
        if (api.query_session(nullptr, current_session, class_connect_state, &answer, &length) ==
            0) {
            return false;
        }
        std::int32_t state = -1;
        if (answer != nullptr && length >= sizeof state) {
            std::memcpy(&state, answer, sizeof state);
        }
        api.free_memory(answer);
        return state == state_active;
    }

  private:
    wfapi entry_points() {
        const std::lock_guard guard(lock_);
        return api_;
    }

    std::mutex lock_;
    void *library_ = nullptr;  // guarded by lock_; never unloaded
    wfapi api_;                // guarded by lock_
};

}  // namespace

// Never destroyed: the Citrix monitor uses it until the process ends.
channel::citrix_backend &wfapi_library() {
    static wfapi_backend &backend = *new wfapi_backend;
    return backend;
}

void set_wfapi_read_slice_ms(std::uint32_t milliseconds) {
    read_slice_ms.store(milliseconds);
}

}  // namespace platform::linux_backend
