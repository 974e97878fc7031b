// The static virtual channel of a Remote Desktop session through the Terminal Services API. The
// handshake goes through the channel's own read call (it has a time limit); the data stream goes
// through the channel's file with overlapped I/O, which the dispatcher's stop can interrupt and
// whose writes can be given a limit.

#include "platform/win32/win32.h"

#include <wtsapi32.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/deadline.h"
#include "platform/system_error.h"
#include "platform/win32/native.h"

namespace platform::win32_backend {
namespace {

const HANDLE current_server = nullptr;
constexpr DWORD current_session = 0xFFFFFFFFU;
// A client that stops reading must not hold a writer (and the close after it) for ever.
constexpr int send_limit_ms = 5000;
// The most one read of the channel's own call hands over.
constexpr std::size_t chunk_length = 1600;

struct wts_free {
    void operator()(void *memory) const noexcept {
        const last_error_kept kept;
        WTSFreeMemory(memory);
    }
};
template <typename T>
using wts_memory = std::unique_ptr<T, wts_free>;

struct channel_close {
    void operator()(void *channel) const noexcept {
        const last_error_kept kept;
        WTSVirtualChannelClose(channel);
    }
};
using channel_handle = std::unique_ptr<void, channel_close>;

DWORD clamp_length(std::size_t length) {
    return static_cast<DWORD>(std::min<std::size_t>(length, std::numeric_limits<DWORD>::max()));
}

// Failures of the channel's own read that only say the time ran out.
bool only_timed_out(DWORD error) {
    return error == ERROR_IO_INCOMPLETE || error == WAIT_TIMEOUT || error == ERROR_SEM_TIMEOUT ||
           error == ERROR_TIMEOUT;
}

class wts_virtual_channel final : public channel::rdp_channel {
  public:
    explicit wts_virtual_channel(channel_handle channel) : channel_(std::move(channel)) {}

    bool write(const std::uint8_t *bytes, std::size_t length) override {
        const std::lock_guard guard(write_lock_);
        if (broken_) {
            set_last_error(failure::connection_reset);
            return false;
        }
        const HANDLE file = channel_file();
        const bool written =
            file != nullptr ? write_file(file, bytes, length) : write_channel(bytes, length);
        // Whatever went wrong (a time limit may have cut a message in two), the stream can no
        // longer be trusted to be in step.
        broken_ = !written;
        return written;
    }

    bool read_with_limit(std::uint8_t *buffer, std::size_t capacity, int timeout_ms,
                         std::size_t &count) override {
        count = 0;
        if (take_kept(buffer, capacity, count)) {
            return true;
        }
        // The call hands over a whole chunk or fails: read one into room enough, and keep what
        // the caller has no room for for the next read.
        ULONG received = 0;
        const ULONG limit = timeout_ms < 0 ? INFINITE : static_cast<ULONG>(timeout_ms);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the call takes chars
        if (WTSVirtualChannelRead(channel_.get(), limit, reinterpret_cast<char *>(chunk_.data()),
                                  static_cast<ULONG>(chunk_.size()), &received) == FALSE) {
            return only_timed_out(GetLastError());
        }
        received = std::min<ULONG>(received, static_cast<ULONG>(chunk_.size()));
        count = std::min<std::size_t>(received, capacity);
        std::memcpy(buffer, chunk_.data(), count);
        kept_.assign(chunk_.begin() + static_cast<std::ptrdiff_t>(count),
                     chunk_.begin() + static_cast<std::ptrdiff_t>(received));
        kept_from_ = 0;
        return true;
    }

    std::optional<std::vector<std::uint8_t>> query_file() override {
        void *answer = nullptr;
        DWORD length = 0;
        if (WTSVirtualChannelQuery(channel_.get(), WTSVirtualFileHandle, &answer, &length) ==
            FALSE) {
            return std::nullopt;
        }
        const wts_memory<void> owned(answer);
        if (answer == nullptr) {
            return std::vector<std::uint8_t>{};
        }
        const auto *bytes = static_cast<const std::uint8_t *>(answer);
        return std::vector<std::uint8_t>(bytes, bytes + length);
    }

    channel::read_result read(std::uint8_t *buffer, std::size_t capacity,
                              const channel::read_wait &wait) override {
        std::size_t count = 0;
        if (take_kept(buffer, capacity, count)) {
            return channel::read_result::data(count);
        }
        const HANDLE file = channel_file();
        if (file == nullptr) {
            return channel::read_result::failed();
        }
        const unique_handle arrived(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        if (!arrived) {
            return channel::read_result::failed();
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = arrived.get();
        if (ReadFile(file, buffer, clamp_length(capacity), nullptr, &overlapped) == FALSE) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
                return channel::read_result::failed();
            }
        }
        std::array<HANDLE, 2> watched{};
        DWORD watched_count = 0;
        const HANDLE stopping = event_handle(wait.stop());
        if (stopping != nullptr) {
            watched[watched_count++] = stopping;  // first: a stop wins over data
        }
        watched[watched_count++] = arrived.get();
        const DWORD woke = WaitForMultipleObjects(watched_count, watched.data(), FALSE, INFINITE);
        if (woke != WAIT_OBJECT_0 + watched_count - 1) {
            const DWORD wait_error = GetLastError();
            {
                // The read must be over before its record and event go, and must not complete
                // into the buffer after this returns.
                const last_error_kept kept;
                DWORD ignored = 0;
                CancelIoEx(file, &overlapped);
                GetOverlappedResult(file, &overlapped, &ignored, TRUE);
            }
            if (stopping != nullptr && woke == WAIT_OBJECT_0) {
                return channel::read_result::on_event(0);
            }
            SetLastError(wait_error);
            return channel::read_result::failed();
        }
        // A chunk longer than the buffer fills it; the rest comes with the next read.
        DWORD received = 0;
        if (GetOverlappedResult(file, &overlapped, &received, FALSE) == FALSE &&
            GetLastError() != ERROR_MORE_DATA) {
            return channel::read_result::failed();
        }
        if (received == 0) {
            set_last_error(failure::connection_reset);  // the stream ended: nothing will come
            return channel::read_result::failed();
        }
        return channel::read_result::data(std::min<std::size_t>(received, capacity));
    }

  private:
    // The channel's file, asked for once; it belongs to the channel and closes with it.
    HANDLE channel_file() {
        const std::lock_guard guard(file_lock_);
        if (!file_asked_) {
            file_asked_ = true;
            void *answer = nullptr;
            DWORD length = 0;
            if (WTSVirtualChannelQuery(channel_.get(), WTSVirtualFileHandle, &answer, &length) ==
                FALSE) {
                file_error_ = GetLastError();
            } else {
                const wts_memory<void> owned(answer);
                if (answer != nullptr && length == sizeof file_) {
                    std::memcpy(&file_, answer, sizeof file_);
                } else {
                    file_error_ = ERROR_INVALID_DATA;
                }
            }
        }
        if (file_ == nullptr) {
            SetLastError(file_error_);
        }
        return file_;
    }

    // Bytes kept from a chunk that an earlier read had no room for; the reader's alone.
    bool take_kept(std::uint8_t *buffer, std::size_t capacity, std::size_t &count) {
        if (kept_from_ >= kept_.size() || capacity == 0) {
            return false;
        }
        count = std::min(capacity, kept_.size() - kept_from_);
        std::memcpy(buffer, kept_.data() + kept_from_, count);
        kept_from_ += count;
        return true;
    }

    // Overlapped writes of the file until every byte is written, all within the send limit.
    static bool write_file(HANDLE file, const std::uint8_t *bytes, std::size_t length) {
        const unique_handle written_event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (!written_event) {
            return false;
        }
        const deadline limit(send_limit_ms);
        std::size_t sent = 0;
        while (sent < length) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = written_event.get();
            if (WriteFile(file, bytes + sent, clamp_length(length - sent), nullptr, &overlapped) ==
                    FALSE &&
                GetLastError() != ERROR_IO_PENDING) {
                return false;
            }
            DWORD written = 0;
            const DWORD woke =
                WaitForSingleObject(written_event.get(), static_cast<DWORD>(limit.remaining_ms()));
            if (woke != WAIT_OBJECT_0) {
                const DWORD error = woke == WAIT_TIMEOUT ? DWORD{ERROR_TIMEOUT} : GetLastError();
                // Over before its record goes, written in part or not at all.
                CancelIoEx(file, &overlapped);
                GetOverlappedResult(file, &overlapped, &written, TRUE);
                SetLastError(error);
                return false;
            }
            if (GetOverlappedResult(file, &overlapped, &written, FALSE) == FALSE) {
                return false;
            }
            if (written == 0) {
                set_last_error(failure::io_error);
                return false;
            }
            sent += written;
        }
        return true;
    }

    // The channel's own write until every byte is written; used only when its file cannot be had.
    bool write_channel(const std::uint8_t *bytes, std::size_t length) {
        std::size_t sent = 0;
        while (sent < length) {
            ULONG written = 0;
            const ULONG piece = clamp_length(length - sent);
            // The call only reads the bytes; its parameter is merely not const.
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the call takes chars
            char *from = reinterpret_cast<char *>(const_cast<std::uint8_t *>(bytes + sent));
            if (WTSVirtualChannelWrite(channel_.get(), from, piece, &written) == FALSE) {
                return false;
            }
            if (written == 0 || written > piece) {
                set_last_error(failure::io_error);
                return false;
            }
            sent += written;
        }
        return true;
    }

    channel_handle channel_;
    std::mutex write_lock_;
    bool broken_ = false;  // guarded by write_lock_
    std::mutex file_lock_;
    bool file_asked_ = false;           // guarded by file_lock_
    HANDLE file_ = nullptr;             // guarded by file_lock_; the channel's, not closed here
    DWORD file_error_ = ERROR_SUCCESS;  // guarded by file_lock_
    // The reader's alone (one thread reads).
    std::array<std::uint8_t, chunk_length> chunk_{};
    std::vector<std::uint8_t> kept_;
    std::size_t kept_from_ = 0;
};

class wts_backend final : public channel::rdp_backend {
  public:
    std::unique_ptr<channel::rdp_channel> open(const char *name) override {
        // The call only reads the name; its parameter is merely not const. A failure that
        // leaves no error of its own (Wine's, outside a remote session) still reports one.
        SetLastError(ERROR_SUCCESS);
        channel_handle channel(
            WTSVirtualChannelOpen(current_server, current_session, const_cast<char *>(name)));
        if (channel == nullptr) {
            if (GetLastError() == ERROR_SUCCESS) {
                set_last_error(failure::not_connected);
            }
            return nullptr;
        }
        return std::make_unique<wts_virtual_channel>(std::move(channel));
    }

    std::optional<std::uint32_t> connection_state() override {
        char *answer = nullptr;
        DWORD length = 0;
        if (WTSQuerySessionInformationA(current_server, current_session, WTSConnectState, &answer,
                                        &length) == FALSE) {
            return std::nullopt;
        }
        const wts_memory<char> owned(answer);
        std::uint32_t state = 0;
        if (answer == nullptr || length < sizeof state) {
            SetLastError(ERROR_INVALID_DATA);
            return std::nullopt;
        }
        std::memcpy(&state, answer, sizeof state);
        return state;
    }

    bool has_state_query() const override { return true; }

    // A console session can be taken over by a remote client later on.
    bool session_can_appear() const override { return true; }
};

}  // namespace

// Never destroyed: the module's threads use it until the process ends.
channel::rdp_backend &wts_channel() {
    static wts_backend &backend = *new wts_backend;
    return backend;
}

}  // namespace platform::win32_backend
