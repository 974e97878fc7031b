#pragma once

// Remote Desktop Connection's side of the static virtual channel API, played for tests of a
// client add-in exactly as the API's public documentation states it: the entry table handed to
// VirtualChannelEntry (valid only while the entry runs), VirtualChannelInit accepted only from
// inside the entry, CHANNEL_EVENT_INITIALIZED after it, CHANNEL_EVENT_CONNECTED with the server's
// name, VirtualChannelOpen accepted only once connected and only for a registered name, the
// server's writes delivered as CHANNEL_EVENT_DATA_RECEIVED in chunks of at most 1600 bytes
// (CHANNEL_CHUNK_LENGTH) flagged first, middle and last, each with the write's total length,
// VirtualChannelWrite taking the bytes later, asynchronously, and reporting each write with its
// user data in CHANNEL_EVENT_WRITE_COMPLETE, or CHANNEL_EVENT_WRITE_CANCELLED when the connection
// goes, then CHANNEL_EVENT_DISCONNECTED and CHANNEL_EVENT_TERMINATED. Every event of one client
// runs on that client's own thread. Several clients may live in one process, each with its own
// handles. What the add-in does against the documentation is recorded as a violation.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#ifndef _stdcall
#define _stdcall __stdcall
#endif
#include <cchannel.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rdc {

using bytes = std::vector<std::uint8_t>;

inline constexpr std::chrono::milliseconds default_limit{10000};

struct client_options {
    // The server's writes reach the add-in in chunks of at most this many bytes.
    std::uint32_t chunk_length = CHANNEL_CHUNK_LENGTH;
    std::string server_name = "kelvane-server";
};

class client {
  public:
    // Calls the add-in's VirtualChannelEntry on the client's thread, then reports the client
    // initialized. The module must stay loaded while the client lives.
    explicit client(HMODULE addin, client_options options = {});
    ~client();  // terminate()
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    // VirtualChannelEntry answered TRUE after registering channels from inside the entry.
    bool entered() const;
    // The channels the add-in registered, as VirtualChannelInit left them.
    std::vector<CHANNEL_DEF> channels() const;

    // CHANNEL_EVENT_CONNECTED; true when the add-in opened a channel while handling it.
    bool connect();
    // The writes still outstanding are cancelled, then CHANNEL_EVENT_DISCONNECTED.
    void disconnect();
    // A disconnect if connected, then CHANNEL_EVENT_TERMINATED. Idempotent.
    void terminate();
    bool channel_open() const;

    // One write of the server, delivered in chunks on the client's thread; true once every chunk
    // was handled, false when the add-in held the client's thread longer than the limit.
    bool send(const bytes &write, std::chrono::milliseconds limit = default_limit);

    // The add-in's next write as the client sent it to the server; none after the limit.
    std::optional<bytes> next_write(std::chrono::milliseconds limit = default_limit);
    // From now on the add-in's writes go to the sink, on the client's thread, rather than to
    // next_write.
    void send_writes_to(std::function<void(const bytes &)> sink);
    // Held: the add-in's writes are taken but neither sent nor reported from now on; let go:
    // every held write is sent and reported.
    void hold_writes(bool held);
    // The writes taken and not yet reported, and a wait until there are at least count.
    std::size_t outstanding() const;
    bool wait_outstanding(std::size_t count, std::chrono::milliseconds limit = default_limit) const;

    // The user data of every write reported complete and cancelled, in order.
    std::vector<void *> completed() const;
    std::vector<void *> cancelled() const;
    // How many VirtualChannelWrite calls the add-in made, and how many of them were taken.
    std::size_t writes_called() const;
    std::size_t writes_taken() const;
    // The most chunks one write of the server took, and the longest the add-in held the client's
    // thread in one event.
    std::size_t most_chunks() const;
    std::chrono::microseconds longest_event() const;

    // What the add-in did against the documentation.
    std::vector<std::string> violations() const;

    // The entry table's functions, as the add-in calls them.
    UINT init(LPVOID *init_handle, PCHANNEL_DEF channels, INT count, ULONG version,
              PCHANNEL_INIT_EVENT_FN proc);
    UINT open(LPVOID init_handle, LPDWORD open_handle, PCHAR name, PCHANNEL_OPEN_EVENT_FN proc);
    UINT close(DWORD open_handle);
    UINT write(DWORD open_handle, LPVOID data, ULONG length, LPVOID user_data);

  private:
    struct pending_write {
        const std::uint8_t *data = nullptr;
        ULONG length = 0;
        void *user_data = nullptr;
        bytes at_call;  // the bytes as they were when the add-in wrote them
    };
    enum class state { created, initialized, connected, disconnected, terminated };

    // Runs the task on the client's thread and waits until it ran; false after the limit.
    bool run(std::function<void()> task, std::chrono::milliseconds limit = default_limit);
    void post(std::function<void()> task);
    void serve();
    // An event handler of the add-in, timed; on the client's thread.
    template <typename Call>
    void event(Call call);
    void transmit(std::uint64_t id);  // on the client's thread
    void cancel_outstanding();        // on the client's thread
    void violation(std::string what);

    HMODULE addin_;
    const client_options options_;

    mutable std::mutex lock_;  // everything below but the thread
    mutable std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    state state_ = state::created;
    bool entered_ = false;
    bool in_entry_ = false;
    bool in_connected_ = false;
    bool disconnect_handled_ = false;  // the add-in has had its DISCONNECTED
    std::vector<CHANNEL_DEF> channels_;
    PCHANNEL_INIT_EVENT_FN init_proc_ = nullptr;
    DWORD open_handle_ = 0;
    bool open_ = false;
    PCHANNEL_OPEN_EVENT_FN open_proc_ = nullptr;
    std::map<std::uint64_t, pending_write> outstanding_;  // by the order of the calls
    std::uint64_t next_write_id_ = 1;
    bool hold_ = false;
    std::deque<std::uint64_t> held_;
    std::deque<bytes> sent_;
    std::function<void(const bytes &)> sink_;
    std::vector<void *> completed_;
    std::vector<void *> cancelled_;
    std::size_t writes_called_ = 0;
    std::size_t writes_taken_ = 0;
    std::size_t most_chunks_ = 0;
    std::chrono::microseconds longest_event_{0};
    std::vector<std::string> violations_;

    std::thread thread_;
};

}  // namespace rdc
