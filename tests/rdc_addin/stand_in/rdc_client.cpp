/*
 * Plays the Remote Desktop client's side of the virtual channel API for an add-in loaded into this
 * process. The add-in gets a table of free functions that find the client by its handle and pass
 * the call on, while each client has one thread that runs posted tasks in order and makes the
 * calls into the add-in. Connecting, sending and ending are such tasks, waited for by the caller;
 * a write is noted first and taken by a later task, which completes it. The lock_ of a client
 * guards its state and is let go before the add-in is called, since the add-in may call straight
 * back.
 */
#include "stand_in/rdc_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

namespace rdc {

namespace {

// Every client of the process, for the entry table's functions, which name a client only by its
// handles. Held through each call of those functions, so that a client goes only between calls.
std::mutex &registry_lock() {
    // Made on first use, as the list below is, so neither depends on the order in which files are
    // initialized.
    static std::mutex lock;
    return lock;
}
std::vector<client *> &registry() {
    static std::vector<client *> clients;
    return clients;
}
// The client whose VirtualChannelEntry runs on this thread.
thread_local client *entering = nullptr;
// What no client can be told of: an init outside every entry.
std::vector<std::string> &unattributed() {
    static std::vector<std::string> violations;
    return violations;
}
// Shared by all clients, so that two of them do not hand out the same handle, on which
// with_open_handle relies. It starts above 0, which stands for "none handed out yet" in close and
// write.
std::atomic<DWORD> next_open_handle{0x100};

constexpr std::uint8_t unused_byte = 0xCD;  // beyond a chunk's length in its buffer
constexpr std::uint8_t stale_byte = 0xDD;   // a chunk's buffer once its event has returned

UINT VCAPITYPE api_init(LPVOID *init_handle, PCHANNEL_DEF channels, INT count, ULONG version,
                        PCHANNEL_INIT_EVENT_FN proc) {
    // The pointer belongs to one thread, so an init made from another thread while an entry runs
    // ends up here too.
    if (entering == nullptr) {
        const std::lock_guard guard(registry_lock());
        unattributed().emplace_back("VirtualChannelInit called outside VirtualChannelEntry");
        return CHANNEL_RC_NOT_IN_VIRTUALCHANNELENTRY;
    }
    // Needs no registry lock: this is the client's own thread, inside its entry, and the
    // destructor joins that thread before the client goes.
    return entering->init(init_handle, channels, count, version, proc);
}

UINT VCAPITYPE api_open(LPVOID init_handle, LPDWORD open_handle, PCHAR name,
                        PCHANNEL_OPEN_EVENT_FN proc) {
    const std::lock_guard guard(registry_lock());
    for (client *c : registry()) {
        // The init handle is the client's address. It is only compared, never followed, so a stale
        // or made-up handle gives an error code and not a crash.
        if (c == init_handle) {
            return c->open(init_handle, open_handle, name, proc);
        }
    }
    return CHANNEL_RC_BAD_INIT_HANDLE;
}

// The client that handed the open handle out, under the registry's lock.
template <typename Call>
UINT with_open_handle(DWORD open_handle, Call call) {
    // The Call must not call into the add-in: this lock is not recursive, and an add-in that
    // called the API again from there would wait for itself.
    const std::lock_guard guard(registry_lock());
    for (client *c : registry()) {
        const UINT result = call(*c);
        // A bad handle from one client only means that the handle is not its own. With handles
        // 0x100 and 0x101 at two clients, closing 0x101 is refused by the first, and the second's
        // answer is the one returned, be it success or an error.
        if (result != CHANNEL_RC_BAD_CHANNEL_HANDLE) {
            return result;
        }
    }
    (void)open_handle;
    return CHANNEL_RC_BAD_CHANNEL_HANDLE;
}

UINT VCAPITYPE api_close(DWORD open_handle) {
    return with_open_handle(open_handle, [&](client &c) { return c.close(open_handle); });
}

UINT VCAPITYPE api_write(DWORD open_handle, LPVOID data, ULONG length, LPVOID user_data) {
    return with_open_handle(
        open_handle, [&](client &c) { return c.write(open_handle, data, length, user_data); });
}

// Overwrites memory the add-in must no longer read, which the compiler may not skip.
void spoil(void *memory, std::size_t length, std::uint8_t value) {
    auto *bytes = static_cast<volatile std::uint8_t *>(memory);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = value;
    }
}

}  // namespace

// The client joins the registry and starts its thread before the entry runs, as the entry runs on
// that thread and may already call the table's functions.
client::client(HMODULE addin, client_options options)
    : addin_(addin), options_(std::move(options)) {
    {
        const std::lock_guard guard(registry_lock());
        registry().push_back(this);
    }
    thread_ = std::thread([this] { serve(); });
    const auto entry = reinterpret_cast<PVIRTUALCHANNELENTRY>(
        reinterpret_cast<void *>(GetProcAddress(addin_, "VirtualChannelEntry")));
    if (entry == nullptr) {
        // Without an entry init_proc_ stays null, so terminate has no event to send later, and the
        // destructor still works as usual.
        violation("the add-in exports no VirtualChannelEntry");
        return;
    }
    // Shared and not a local, because run may give up at its limit while the task is still going
    // and will yet write to it. The other flags handed to tasks are shared for the same reason.
    auto entered = std::make_shared<bool>(false);
    run([this, entry, entered] {
        CHANNEL_ENTRY_POINTS points{};
        points.cbSize = sizeof points;
        points.protocolVersion = VIRTUAL_CHANNEL_VERSION_WIN2000;
        points.pVirtualChannelInit = api_init;
        points.pVirtualChannelOpen = api_open;
        points.pVirtualChannelClose = api_close;
        points.pVirtualChannelWrite = api_write;
        {
            const std::lock_guard guard(lock_);
            in_entry_ = true;
        }
        // Set just around the call, so that api_init can tell whose entry it is in; the init
        // handle does not exist yet at that point.
        entering = this;
        const BOOL ok = entry(&points);
        entering = nullptr;
        // Valid only while the entry runs: an add-in that kept the pointer calls into this.
        spoil(&points, sizeof points, 0xCC);
        const std::lock_guard guard(lock_);
        in_entry_ = false;
        // An entry that returns TRUE without having registered a channel does not count as
        // entered.
        entered_ = ok != FALSE && !channels_.empty();
        *entered = entered_;
    });
    if (*entered) {
        // A task of its own, after the entry has returned. The state changes only once the event
        // is over, so an open made from within it is still refused as not connected.
        run([this] {
            event([&] { init_proc_(this, CHANNEL_EVENT_INITIALIZED, nullptr, 0); });
            const std::lock_guard guard(lock_);
            state_ = state::initialized;
        });
    }
}

// The order matters. Ending needs the thread and the registration still in place; leaving the
// registry then waits for an API call in progress and keeps new ones out; only then is the thread
// told to stop, and it works off the tasks still queued before the join returns.
client::~client() {
    terminate();
    {
        const std::lock_guard guard(registry_lock());
        std::erase(registry(), this);
    }
    {
        const std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// Everything is checked before anything is stored, so a refused init leaves the client and the
// add-in's array as they were, and the add-in may try again within its entry.
UINT client::init(LPVOID *init_handle, PCHANNEL_DEF channels, INT count, ULONG version,
                  PCHANNEL_INIT_EVENT_FN proc) {
    const std::lock_guard guard(lock_);
    if (!in_entry_) {
        violations_.emplace_back("VirtualChannelInit called outside VirtualChannelEntry");
        return CHANNEL_RC_NOT_IN_VIRTUALCHANNELENTRY;
    }
    if (init_proc_ != nullptr) {
        return CHANNEL_RC_ALREADY_INITIALIZED;
    }
    if (init_handle == nullptr) {
        return CHANNEL_RC_BAD_INIT_HANDLE;
    }
    if (channels == nullptr || count <= 0) {
        return CHANNEL_RC_BAD_CHANNEL;
    }
    if (count > CHANNEL_MAX_COUNT) {
        return CHANNEL_RC_TOO_MANY_CHANNELS;
    }
    if (proc == nullptr) {
        return CHANNEL_RC_BAD_PROC;
    }
    // Noted as a violation but not refused; the init goes on.
    if (version < VIRTUAL_CHANNEL_VERSION_WIN2000) {
        violations_.emplace_back("VirtualChannelInit asked for version " + std::to_string(version));
    }
    for (INT i = 0; i < count; ++i) {
        // The length is bounded by the field, as a name may lack its terminator. The field has 8
        // bytes and a name at most 7 characters: seven and a terminator pass, eight without one
        // give length 8 and are refused.
        const std::size_t length = strnlen(channels[i].name, sizeof channels[i].name);
        if (length == 0 || length > CHANNEL_NAME_LEN) {
            return CHANNEL_RC_BAD_CHANNEL;
        }
    }
    for (INT i = 0; i < count; ++i) {
        // Written into the add-in's own array, and through the copy on the next line into
        // channels_ as well.
        channels[i].options |= CHANNEL_OPTION_INITIALIZED;
        channels_.push_back(channels[i]);
    }
    init_proc_ = proc;
    *init_handle = this;
    return CHANNEL_RC_OK;
}

UINT client::open(LPVOID init_handle, LPDWORD open_handle, PCHAR name,
                  PCHANNEL_OPEN_EVENT_FN proc) {
    const std::lock_guard guard(lock_);
    if (init_handle != this || init_proc_ == nullptr) {
        return CHANNEL_RC_BAD_INIT_HANDLE;
    }
    // connect sets this state before it sends its event, so the add-in can open the channel from
    // within that event.
    if (state_ != state::connected) {
        violations_.emplace_back("VirtualChannelOpen called while not connected");
        return CHANNEL_RC_NOT_CONNECTED;
    }
    if (name == nullptr) {
        return CHANNEL_RC_BAD_CHANNEL;
    }
    // Names match without regard to case, over the whole field at most.
    const bool registered = std::any_of(channels_.begin(), channels_.end(), [&](const auto &c) {
        return _strnicmp(c.name, name, sizeof c.name) == 0;
    });
    if (!registered) {
        return CHANNEL_RC_UNKNOWN_CHANNEL_NAME;
    }
    // One flag for the whole client: while one channel is open, opening another registered one is
    // refused too.
    if (open_) {
        return CHANNEL_RC_ALREADY_OPEN;
    }
    if (open_handle == nullptr) {
        return CHANNEL_RC_BAD_CHANNEL_HANDLE;
    }
    if (proc == nullptr) {
        return CHANNEL_RC_BAD_PROC;
    }
    // Each open gets a new number, so a handle kept from before a reopening is refused as bad.
    open_handle_ = next_open_handle++;
    open_ = true;
    open_proc_ = proc;
    *open_handle = open_handle_;
    return CHANNEL_RC_OK;
}

// The handle stays known after the close: a second close gives "not open" and not "bad handle",
// and cancel_outstanding can still address its events.
UINT client::close(DWORD open_handle) {
    bool cancel = false;
    {
        const std::lock_guard guard(lock_);
        if (open_handle_ == 0 || open_handle != open_handle_) {
            return CHANNEL_RC_BAD_CHANNEL_HANDLE;
        }
        if (state_ == state::terminated) {
            violations_.emplace_back("VirtualChannelClose called after the client ended");
            return CHANNEL_RC_NOT_OPEN;
        }
        if (!open_) {
            return CHANNEL_RC_NOT_OPEN;
        }
        open_ = false;
        cancel = !outstanding_.empty();
    }
    if (cancel) {
        // Posted, as the caller holds the registry's lock, which the add-in would need if it
        // called the API from a cancel event. Transmits queued earlier still run first and
        // complete their writes; what is left by then, such as held writes, is cancelled.
        post([this] { cancel_outstanding(); });
    }
    return CHANNEL_RC_OK;
}

UINT client::write(DWORD open_handle, LPVOID data, ULONG length, LPVOID user_data) {
    std::unique_lock guard(lock_);
    if (open_handle_ == 0 || open_handle != open_handle_) {
        return CHANNEL_RC_BAD_CHANNEL_HANDLE;
    }
    // Counts each call with this client's handle, also those refused below; writes_taken_ counts
    // only the accepted ones.
    ++writes_called_;
    if (state_ == state::terminated) {
        violations_.emplace_back("VirtualChannelWrite called after the client ended");
        return CHANNEL_RC_NOT_CONNECTED;
    }
    if (state_ != state::connected) {
        // A write that crosses the disconnect is merely refused. It is a violation only once the
        // add-in has returned from the disconnected event and so must know.
        if (disconnect_handled_) {
            violations_.emplace_back("VirtualChannelWrite called after the disconnect");
        }
        return CHANNEL_RC_NOT_CONNECTED;
    }
    if (!open_) {
        return CHANNEL_RC_NOT_OPEN;
    }
    if (data == nullptr) {
        return CHANNEL_RC_NULL_DATA;
    }
    if (length == 0) {
        return CHANNEL_RC_ZERO_LENGTH;
    }
    const auto *bytes_at = static_cast<const std::uint8_t *>(data);
    const std::uint64_t id = next_write_id_++;
    // Keeps the add-in's pointer and also a copy of the bytes as they are now; transmit compares
    // the two to find a buffer changed or reused too early.
    outstanding_.emplace(
        id, pending_write{bytes_at, length, user_data, bytes(bytes_at, bytes_at + length)});
    ++writes_taken_;
    const bool held = hold_;
    // A held write stays outstanding without a task of its own until hold_writes(false) posts one.
    if (held) {
        held_.push_back(id);
    }
    // post takes lock_ itself, so it has to be free here.
    guard.unlock();
    if (!held) {
        post([this, id] { transmit(id); });
    }
    changed_.notify_all();
    return CHANNEL_RC_OK;
}

bool client::entered() const {
    const std::lock_guard guard(lock_);
    return entered_;
}

std::vector<CHANNEL_DEF> client::channels() const {
    const std::lock_guard guard(lock_);
    return channels_;
}

// True only when the add-in opened its channel before returning from the connected event. Works
// again after a disconnect, but not before the initialized event or after the end.
bool client::connect() {
    auto opened = std::make_shared<bool>(false);
    const bool ran = run([this, opened] {
        {
            const std::lock_guard guard(lock_);
            if (state_ != state::initialized && state_ != state::disconnected) {
                return;
            }
            state_ = state::connected;
            disconnect_handled_ = false;
        }
        // A copy, since the event takes a pointer to writable memory. The length passed counts the
        // terminator: 7 for a name of six characters.
        std::string name = options_.server_name;
        event([&] {
            init_proc_(this, CHANNEL_EVENT_CONNECTED, name.data(),
                       static_cast<UINT>(name.size() + 1));
        });
        const std::lock_guard guard(lock_);
        *opened = open_;
    });
    return ran && *opened;
}

// Does nothing unless connected. Writes are refused first, then the outstanding ones are
// cancelled, and only then does the add-in hear of the disconnect, so no write is left open when
// that event comes.
void client::disconnect() {
    run([this] {
        {
            const std::lock_guard guard(lock_);
            if (state_ != state::connected) {
                return;
            }
            state_ = state::disconnected;  // writes from now on are refused
        }
        cancel_outstanding();
        event([&] { init_proc_(this, CHANNEL_EVENT_DISCONNECTED, nullptr, 0); });
        const std::lock_guard guard(lock_);
        disconnect_handled_ = true;
        open_ = false;  // the channel went with the connection
    });
}

// Goes through the disconnect first, and may be called again, as the destructor does: a terminated
// client, or one whose add-in never called init, gets no event. The state changes after the event,
// so API calls made from within it are not yet counted as violations.
void client::terminate() {
    disconnect();
    run([this] {
        {
            const std::lock_guard guard(lock_);
            if (state_ == state::terminated || init_proc_ == nullptr) {
                return;
            }
        }
        event([&] { init_proc_(this, CHANNEL_EVENT_TERMINATED, nullptr, 0); });
        const std::lock_guard guard(lock_);
        state_ = state::terminated;
    });
}

bool client::channel_open() const {
    const std::lock_guard guard(lock_);
    return open_;
}

// Delivers one server write to the add-in, cut into chunks, and returns once the add-in has had
// the last one. False when the channel is not open, the write is empty or the limit passes.
bool client::send(const bytes &write, std::chrono::milliseconds limit) {
    auto delivered = std::make_shared<bool>(false);
    const bool ran = run(
        [this, write, delivered] {
            PCHANNEL_OPEN_EVENT_FN proc = nullptr;
            DWORD handle = 0;
            {
                const std::lock_guard guard(lock_);
                if (!open_ || state_ != state::connected || write.empty()) {
                    return;  // the server's write reaches no add-in
                }
                proc = open_proc_;
                handle = open_handle_;
            }
            // Must be above 0, or the loop below would not advance.
            const std::size_t chunk = options_.chunk_length;
            std::size_t chunks = 0;
            for (std::size_t at = 0; at < write.size(); at += chunk, ++chunks) {
                const std::size_t n = std::min(chunk, write.size() - at);
                // With chunks of 1600, a write of 4000 bytes goes as 1600 (first), 1600 (neither
                // flag) and 800 (last), each with 4000 as the total length. A write that fits one
                // chunk carries both flags.
                UINT32 flags = CHANNEL_FLAG_MIDDLE;
                flags |= at == 0 ? UINT32{CHANNEL_FLAG_FIRST} : 0U;
                flags |= at + n == write.size() ? UINT32{CHANNEL_FLAG_LAST} : 0U;
                // The buffer may be longer than the chunk: only the chunk's length may be read,
                // and only while the event runs.
                bytes buffer(n + 16, unused_byte);
                std::memcpy(buffer.data(), write.data() + at, n);
                event([&] {
                    proc(handle, CHANNEL_EVENT_DATA_RECEIVED, buffer.data(), static_cast<UINT32>(n),
                         static_cast<UINT32>(write.size()), flags);
                });
                spoil(buffer.data(), buffer.size(), stale_byte);
            }
            const std::lock_guard guard(lock_);
            most_chunks_ = std::max(most_chunks_, chunks);
            *delivered = true;
        },
        limit);
    return ran && *delivered;
}

// Hands out the oldest write taken and not yet fetched, or nothing at the limit. Writes that went
// to a sink do not show up here. The add-in may not have had its completion event yet when this
// returns.
std::optional<bytes> client::next_write(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, limit, [&] { return !sent_.empty(); })) {
        return std::nullopt;
    }
    bytes next = std::move(sent_.front());
    sent_.pop_front();
    return next;
}

// Holds for writes transmitted from now on, also those called earlier. The sink runs on the
// client's thread without lock_; an empty one sends writes to next_write again.
void client::send_writes_to(std::function<void(const bytes &)> sink) {
    const std::lock_guard guard(lock_);
    sink_ = std::move(sink);
}

// Holding affects writes called from now on; those already posted still go out. On release the
// held ones are posted in the order of their calls, outside the lock because post takes it.
void client::hold_writes(bool held) {
    std::deque<std::uint64_t> released;
    {
        const std::lock_guard guard(lock_);
        hold_ = held;
        if (!held) {
            released.swap(held_);
        }
    }
    for (const std::uint64_t id : released) {
        post([this, id] { transmit(id); });
    }
}

// Satisfied by count or more. Held writes count as outstanding, so with writes on hold this can
// wait for a certain number to pile up.
bool client::wait_outstanding(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return outstanding_.size() >= count; });
}

std::size_t client::outstanding() const {
    const std::lock_guard guard(lock_);
    return outstanding_.size();
}

std::vector<void *> client::completed() const {
    const std::lock_guard guard(lock_);
    return completed_;
}

std::vector<void *> client::cancelled() const {
    const std::lock_guard guard(lock_);
    return cancelled_;
}

std::size_t client::writes_called() const {
    const std::lock_guard guard(lock_);
    return writes_called_;
}

std::size_t client::writes_taken() const {
    const std::lock_guard guard(lock_);
    return writes_taken_;
}

std::size_t client::most_chunks() const {
    const std::lock_guard guard(lock_);
    return most_chunks_;
}

std::chrono::microseconds client::longest_event() const {
    const std::lock_guard guard(lock_);
    return longest_event_;
}

// Violations outside an entry belong to no client and so appear in the list of each one. The two
// locks are taken one after the other, not nested.
std::vector<std::string> client::violations() const {
    std::vector<std::string> all;
    {
        const std::lock_guard guard(registry_lock());
        all = unattributed();
    }
    const std::lock_guard guard(lock_);
    all.insert(all.end(), violations_.begin(), violations_.end());
    return all;
}

// Runs the task on the client's thread and waits for it. False means that the limit passed, not
// that the task was dropped: it stays queued or goes on, so it must own what it captures. Called
// from the client's own thread, this would wait for itself until the limit.
bool client::run(std::function<void()> task, std::chrono::milliseconds limit) {
    struct completion {
        std::mutex lock;
        std::condition_variable done_changed;
        bool done = false;
    };
    auto done = std::make_shared<completion>();
    post([task = std::move(task), done] {
        task();
        {
            // Set under the lock, so that the waiter cannot miss the change between its check and
            // its sleep.
            const std::lock_guard guard(done->lock);
            done->done = true;
        }
        done->done_changed.notify_all();
    });
    std::unique_lock guard(done->lock);
    return done->done_changed.wait_for(guard, limit, [&] { return done->done; });
}

// May be called from any thread, but not with lock_ held.
void client::post(std::function<void()> task) {
    {
        const std::lock_guard guard(lock_);
        tasks_.push_back(std::move(task));
    }
    changed_.notify_all();
}

void client::serve() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return stopping_ || !tasks_.empty(); });
            // Empty here means stopping: queued tasks are finished before the thread ends.
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Run without lock_, which the tasks take themselves.
        task();
    }
}

template <typename Call>
void client::event(Call call) {
    // Times one call into the add-in. lock_ must be free, both for the API calls the add-in may
    // make and for the update afterwards.
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    const std::lock_guard guard(lock_);
    longest_event_ = std::max(longest_event_, took);
}

void client::transmit(std::uint64_t id) {
    pending_write w;
    PCHANNEL_OPEN_EVENT_FN proc = nullptr;
    DWORD handle = 0;
    std::function<void(const bytes &)> sink;
    {
        const std::lock_guard guard(lock_);
        const auto found = outstanding_.find(id);
        if (found == outstanding_.end()) {
            return;  // cancelled meanwhile
        }
        w = std::move(found->second);
        // Taken out before the add-in is told, so that a later cancel cannot find it: a write is
        // either completed or cancelled, not both.
        outstanding_.erase(found);
        proc = open_proc_;
        handle = open_handle_;
        sink = sink_;
    }
    // The client takes the bytes now, long after the write was called: they must still be the
    // add-in's, untouched.
    const bytes now(w.data, w.data + w.length);
    if (now != w.at_call) {
        violation("the bytes of a write changed before the client took them");
    }
    if (sink) {
        sink(now);
    } else {
        const std::lock_guard guard(lock_);
        sent_.push_back(now);
    }
    changed_.notify_all();
    // Comes after the bytes were read, since the add-in may reuse or free its buffer from this
    // event on.
    event([&] { proc(handle, CHANNEL_EVENT_WRITE_COMPLETE, w.user_data, 0, 0, 0); });
    const std::lock_guard guard(lock_);
    completed_.push_back(w.user_data);
}

void client::cancel_outstanding() {
    std::map<std::uint64_t, pending_write> cancelled;
    PCHANNEL_OPEN_EVENT_FN proc = nullptr;
    DWORD handle = 0;
    {
        const std::lock_guard guard(lock_);
        // Emptied in one step, so a transmit still queued for one of these finds nothing and
        // returns. held_ is cleared with it, or a later release would post ids that are gone.
        cancelled.swap(outstanding_);
        held_.clear();
        proc = open_proc_;
        handle = open_handle_;
    }
    // The map is ordered by id, so the add-in hears of the cancelled writes in the order of its
    // calls.
    for (auto &[id, w] : cancelled) {
        event([&] { proc(handle, CHANNEL_EVENT_WRITE_CANCELLED, w.user_data, 0, 0, 0); });
        const std::lock_guard guard(lock_);
        cancelled_.push_back(w.user_data);
    }
}

// For callers that do not hold lock_; init, open, close and write hold it already and add to the
// list directly.
void client::violation(std::string what) {
    const std::lock_guard guard(lock_);
    violations_.push_back(std::move(what));
}

}  // namespace rdc
