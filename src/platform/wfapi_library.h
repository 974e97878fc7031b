#pragma once

// The Citrix channel through a WinFrame API library loaded by name at run time, written once for
// every system: the entry points fetched by name, the channel stream (each write whole, each read
// in slices of a time limit) and the session queries. A system's backend
// (linux/wfapi_library.cpp, win32/wfapi_library.cpp) instantiates backend<System> with what
// differs, a System type that provides:
//
//   word                     the library's DWORD and ULONG (32 bits)
//   function<R, A...>        a pointer to an entry point, in the library's calling convention
//   library                  the handle of a loaded library
//   library_file()           the file name that this build loads
//   load(file)               loads the library; none, with the system's error, when it cannot
//   find<F>(library, name)   an entry point by name as the function type F; none when missing
//   read_slice_ms()          the longest wait of one library read
//   only_timed_out(code)     whether a failed read's error only says that its time ran out
//   closes_on_interrupt      whether interrupt closes the channel, ending a read pending in the
//                            library; otherwise the stop is seen between slices
//   broken_error()           the error of a write to a broken (or closed) stream
//   closed_error()           the error of a read after the close of interrupt
//   overflow_error()         the error of a read that claims more than its buffer holds

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "platform/channel.h"
#include "platform/event.h"
#include "platform/system_error.h"

namespace platform::wfapi {

inline constexpr std::uint32_t current_session = 0xFFFFFFFFU;
inline constexpr int class_client_info = 4;
inline constexpr int class_connect_state = 8;
inline constexpr std::int32_t state_active = 0;
inline constexpr std::uint32_t all_events = 0x7FFFFFFFU;
// The most that one call of the library moves.
inline constexpr std::size_t largest_transfer = 0xFFFFFFFFU;

// The library's entry points as the WinFrame API declares them: every handle a pointer, every
// BOOL an int, the information classes enumerations of the size of an int. The server argument is
// always none (the current server).
template <typename System>
struct entry_points {
    using word = typename System::word;
    template <typename R, typename... A>
    using function = typename System::template function<R, A...>;

    function<int, void *, word, int, char **, word *> query_session = nullptr;
    function<void *, void *, word, char *> channel_open = nullptr;
    function<int, void *> channel_close = nullptr;
    function<int, void *, word, char *, word, word *> channel_read = nullptr;
    function<int, void *, char *, word, word *> channel_write = nullptr;
    function<int, void *, int, void **, word *> channel_query = nullptr;  // optional, never called
    function<void, void *> free_memory = nullptr;
    function<word, word> active_protocol = nullptr;  // required, never called
    function<int, void *, word, word *> wait_event = nullptr;
};

// Fetches every entry point by name; true when every required one is there.
template <typename System>
bool fetch_entry_points(typename System::library library, entry_points<System> &api) {
    const auto fetch = [library](const char *name, auto &slot) {
        slot = System::template find<std::remove_reference_t<decltype(slot)>>(library, name);
        return slot != nullptr;
    };
    bool complete = true;
    complete &= fetch("WFQuerySessionInformationA", api.query_session);
    complete &= fetch("WFVirtualChannelOpen", api.channel_open);
    complete &= fetch("WFVirtualChannelClose", api.channel_close);
    complete &= fetch("WFVirtualChannelRead", api.channel_read);
    complete &= fetch("WFVirtualChannelWrite", api.channel_write);
    (void)fetch("WFVirtualChannelQuery", api.channel_query);
    complete &= fetch("WFFreeMemory", api.free_memory);
    complete &= fetch("WFGetActiveProtocol", api.active_protocol);
    complete &= fetch("WFWaitSystemEvent", api.wait_event);
    return complete;
}

// The error of a library call that failed; one that left none is taken for a failed transfer.
inline void keep_library_error() {
    if (last_error_code() == 0) {
        set_last_error(failure::io_error);
    }
}

template <typename System>
class library_memory final : public channel::library_memory {
  public:
    using free_function = decltype(entry_points<System>::free_memory);

    library_memory(char *memory, free_function free) : memory_(memory), free_(free) {}
    ~library_memory() override {
        const last_error_kept kept;
        free_(memory_);
    }
    library_memory(const library_memory &) = delete;
    library_memory &operator=(const library_memory &) = delete;

  private:
    char *memory_;
    free_function free_;
};

template <typename System>
class channel_stream final : public channel::stream {
  public:
    using word = typename System::word;

    channel_stream(void *channel, const entry_points<System> &api) : channel_(channel), api_(api) {}
    // By now no other thread uses the stream.
    ~channel_stream() override {
        if (!closed_.load()) {
            const last_error_kept kept;
            api_.channel_close(channel_);
        }
    }
    channel_stream(const channel_stream &) = delete;
    channel_stream &operator=(const channel_stream &) = delete;

    bool write(const std::uint8_t *bytes, std::size_t length) override {
        const std::lock_guard guard(write_lock_);
        if (broken_ || closed_.load()) {
            set_last_error_code(System::broken_error());
            return false;
        }
        std::size_t done = 0;
        while (done < length) {
            word written = 0;
            const auto piece = static_cast<word>(std::min(length - done, largest_transfer));
            // The library only reads the bytes; its parameter is merely not const.
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,cppcoreguidelines-pro-type-const-cast)
            char *from = reinterpret_cast<char *>(const_cast<std::uint8_t *>(bytes + done));
            set_last_error_code(0);
            if (api_.channel_write(channel_, from, piece, &written) == 0 || written == 0 ||
                written > piece) {
                // A message cut in two leaves the stream out of step for good.
                broken_ = true;
                keep_library_error();
                return false;
            }
            done += written;
        }
        return true;
    }

    channel::read_result read(std::uint8_t *buffer, std::size_t capacity,
                              const channel::read_wait &wait) override {
        const event *const stop_event = wait.stop();
        const auto room = static_cast<word>(std::min(capacity, largest_transfer));
        // The stop event cannot reach into the library's read: a stop that closes the channel
        // (interrupt) ends it, or else the slice's limit passes and the stop is seen here.
        while (!event_is_set(stop_event)) {
            if (closed_.load()) {
                set_last_error_code(System::closed_error());
                return channel::read_result::failed();
            }
            word received = 0;
            set_last_error_code(0);
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the library takes chars
            if (api_.channel_read(channel_, System::read_slice_ms(),
                                  reinterpret_cast<char *>(buffer), room, &received) == 0) {
                // A read that the stop's close ended is no failure of the channel.
                if (event_is_set(stop_event)) {
                    return channel::read_result::on_event(0);
                }
                if (System::only_timed_out(last_error_code())) {
                    continue;
                }
                keep_library_error();
                return channel::read_result::failed();
            }
            if (received > room) {
                set_last_error_code(System::overflow_error());
                return channel::read_result::failed();
            }
            if (received > 0) {
                return channel::read_result::data(received);
            }
        }
        return channel::read_result::on_event(0);
    }

    // Closes the channel once, after any write under way; later calls never reach the handle.
    void interrupt() override {
        if constexpr (System::closes_on_interrupt) {
            const std::lock_guard guard(write_lock_);
            if (!closed_.exchange(true)) {
                api_.channel_close(channel_);
            }
        }
    }

  private:
    void *channel_;
    const entry_points<System> api_;
    std::mutex write_lock_;            // held by a write and by the close of interrupt
    bool broken_ = false;              // guarded by write_lock_
    std::atomic<bool> closed_{false};  // set once, under write_lock_
};

template <typename System>
class backend final : public channel::citrix_backend {
  public:
    using word = typename System::word;

    const char *library_file() const override { return System::library_file(); }

    load_result load() override {
        const std::lock_guard guard(lock_);
        if (library_ == nullptr) {
            library_ = System::load(library_file());
            if (library_ == nullptr) {
                return load_result::no_library;
            }
        }
        entry_points<System> fetched;
        const bool complete = fetch_entry_points<System>(library_, fetched);
        api_ = fetched;
        return complete ? load_result::loaded : load_result::missing_entry_points;
    }

    std::unique_ptr<channel::library_memory> query_session_info() override {
        const entry_points<System> api = current_entry_points();
        char *answer = nullptr;
        word length = 0;
        if (api.query_session(nullptr, current_session, class_client_info, &answer, &length) == 0) {
            return nullptr;
        }
        try {
            return std::make_unique<library_memory<System>>(answer, api.free_memory);
        } catch (...) {
            api.free_memory(answer);
            throw;
        }
    }

    std::unique_ptr<channel::stream> open(const char *name) override {
        const entry_points<System> api = current_entry_points();
        set_last_error_code(0);
        // The library only reads the name; its parameter is merely not const.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
        void *opened = api.channel_open(nullptr, current_session, const_cast<char *>(name));
        if (opened == nullptr) {
            if (last_error_code() == 0) {
                set_last_error(failure::not_connected);
            }
            return nullptr;
        }
        try {
            return std::make_unique<channel_stream<System>>(opened, api);
        } catch (...) {
            api.channel_close(opened);
            throw;
        }
    }

    std::optional<std::uint32_t> wait_session_event() override {
        const entry_points<System> api = current_entry_points();
        word flags = 0;
        if (api.wait_event(nullptr, all_events, &flags) == 0) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(flags);
    }

    bool own_session_active() override {
        const entry_points<System> api = current_entry_points();
        char *answer = nullptr;
        word length = 0;
        if (api.query_session(nullptr, current_session, class_connect_state, &answer, &length) ==
            0) {
            return false;
        }
        std::int32_t state = -1;
        if (answer != nullptr && length >= sizeof state) {
            std::memcpy(&state, answer, sizeof state);
        }
        if (answer != nullptr) {
            api.free_memory(answer);
        }
        return state == state_active;
    }

  private:
    entry_points<System> current_entry_points() {
        const std::lock_guard guard(lock_);
        return api_;
    }

    std::mutex lock_;
    typename System::library library_ = nullptr;  // guarded by lock_; never unloaded
    entry_points<System> api_;                    // guarded by lock_
};

}  // namespace platform::wfapi
