#include "remote/citrix_transport.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "device/last_error.h"
#include "device/transports.h"
#include "platform/backends.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "remote/channel_link.h"
#include "remote/remote_device.h"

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
constexpr std::uint32_t flag_connected = 8;
constexpr std::uint32_t flag_disconnected = 16;
constexpr unsigned failed_wait_pause_ms = 1000;
// Longest wait of one library read, so that a stop is seen soon without idle wake-ups.
constexpr std::uint32_t read_slice_ms = 250;

// The open channel, shared by the dispatcher's hooks and the transport (see the RDP transport).
struct open_channel {
    open_channel(void *opened, const wfapi &entry_points) : channel(opened), api(entry_points) {}
    ~open_channel() { close(); }
    open_channel(const open_channel &) = delete;
    open_channel &operator=(const open_channel &) = delete;

    void close() {
        const std::unique_lock guard(use);
        if (channel != nullptr) {
            api.channel_close(channel);
            channel = nullptr;
        }
    }

    std::shared_mutex use;
    void *channel;
    const wfapi api;
};

// The transport's state lives until the process ends, with the threads that use it: it is never
// destroyed, not even at exit.
struct citrix_state {
    channel_link link{"CITRIXVC"};
    std::mutex lifecycle;  // citrix_connect and citrix_disconnect; guards the state below
    void *library = nullptr;
    wfapi entry_points;
    std::shared_ptr<open_channel> channel;
    char *session_info = nullptr;
    std::atomic<std::uint32_t> session_tag{0};
    std::atomic<bool> monitor_started{false};
};
citrix_state &citrix = *new citrix_state;
channel_link &citrix_link = citrix.link;
std::mutex &citrix_lifecycle = citrix.lifecycle;
void *&citrix_library = citrix.library;
wfapi &citrix_entry_points = citrix.entry_points;
std::shared_ptr<open_channel> &citrix_channel = citrix.channel;
char *&citrix_session_info = citrix.session_info;
std::atomic<std::uint32_t> &session_tag = citrix.session_tag;
std::atomic<bool> &monitor_started = citrix.monitor_started;

std::int32_t channel_write(open_channel &open, const std::uint8_t *bytes, std::uint32_t length) {
    const std::shared_lock guard(open.use);
    if (open.channel == nullptr) {
        kelvane_set_last_error("The CITRIXVC transport is not connected.\n");
        return 0;
    }
    std::uint32_t written = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the library takes char bytes
    if (open.api.channel_write(open.channel, reinterpret_cast<const char *>(bytes), length,
                               &written) == 0) {
        kelvane_format_system_error();
        return 0;
    }
    return 1;
}

std::int32_t channel_read(open_channel &open, std::uint8_t *buffer, std::uint32_t capacity,
                          std::uint32_t &count, platform::event *stop_event) {
    const std::shared_lock guard(open.use);
    if (open.channel == nullptr) {
        kelvane_set_last_error("The CITRIXVC transport is not connected.\n");
        return 0;
    }
    // The library's read cannot be interrupted: read in slices and look at the stop between them.
    while (!platform::event_is_set(stop_event)) {
        std::uint32_t received = 0;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the library takes chars
        if (open.api.channel_read(open.channel, read_slice_ms, reinterpret_cast<char *>(buffer),
                                  capacity, &received) == 0) {
            kelvane_format_system_error();
            return 0;
        }
        if (received > 0) {
            count = received;
            return 1;
        }
    }
    return 0;
}

template <typename F>
bool fetch(void *library, const char *name, F &slot) {
    void *found = platform::citrix_library_loader().symbol(library, name);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): an entry point by name
    slot = reinterpret_cast<F>(found);
    return found != nullptr;
}

// With citrix_lifecycle held.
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

wfapi entry_points() {
    const std::lock_guard lifecycle(citrix_lifecycle);
    return citrix_entry_points;
}

// Whether the module's own session is active; false when that cannot be told.
bool own_session_active(const wfapi &api) {
    char *answer = nullptr;
    std::uint32_t length = 0;
    if (api.query_session(nullptr, current_session, class_connect_state, &answer, &length) == 0) {
        return false;
    }
    std::int32_t state = -1;
    if (answer != nullptr && length >= sizeof state) {
        std::memcpy(&state, answer, sizeof state);
    }
    api.free_memory(answer);
    return state == state_active;
}

void citrix_session_monitor() {
    const wfapi api = entry_points();
    platform::clock_source &clock = platform::clock_backend();
    for (;;) {
        std::uint32_t flags = 0;
        if (api.wait_event(nullptr, all_events, &flags) == 0) {
            clock.sleep_ms(failed_wait_pause_ms);
            continue;
        }
        const bool enabled = kelvane_transport_enabled(&citrix_transport) != 0;
        if ((flags & flag_connected) != 0) {
            if (!enabled && citrix_connect() == 1) {
                kelvane_set_transport_enabled(&citrix_transport, 1);
                announce_listed_devices();
            }
        } else if ((flags & flag_disconnected) != 0 && enabled) {
            // Events come from every session of the server: only our own going away counts.
            if (!own_session_active(api)) {
                kelvane_set_transport_enabled(&citrix_transport, 0);
                citrix_disconnect();
            }
        }
    }
}

channel_link &the_link() {
    return citrix_link;
}
const kelvane_transport &the_transport() {
    return citrix_transport;
}
using slots = link_slots<the_link, the_transport>;

const char *citrix_name() {
    return "CITRIXVC";
}

// With citrix_lifecycle held.
void release_session_info() {
    if (citrix_session_info != nullptr) {
        citrix_entry_points.free_memory(citrix_session_info);
        citrix_session_info = nullptr;
    }
}

}  // namespace

const kelvane_transport citrix_transport = {
    citrix_connect,     citrix_disconnect, slots::open_device,  slots::close_device,
    slots::enumerate,   slots::read_input, remote_write_output, slots::set_feature,
    slots::get_feature, citrix_name,
};

const char *citrix_library_file() {
#if defined(_WIN32)
    return sizeof(void *) == 8 ? "wfapi64.dll" : "wfapi.dll";
#else
    return sizeof(void *) == 8 ? "libwfapi64.so" : "libwfapi.so";
#endif
}

bool citrix_monitor_started() {
    return monitor_started.load();
}

namespace {

void disconnect_locked();

// Takes the transport down when the dispatcher whose stream died is still the running one.
void take_down_dead_channel(const remote_dispatcher *dead) {
    const std::lock_guard lifecycle(citrix_lifecycle);
    if (!citrix_link.holds(dead)) {
        return;
    }
    kelvane_set_transport_enabled(&citrix_transport, 0);
    disconnect_locked();
}

}  // namespace

std::int32_t citrix_connect() {
    const std::lock_guard lifecycle(citrix_lifecycle);
    if (citrix_library == nullptr) {
        citrix_library = platform::citrix_library_loader().load(citrix_library_file());
        if (citrix_library == nullptr) {
            kelvane_set_last_error("Unable to load Citrix DLL (wfapi.dll).");
            return 0;
        }
    }
    if (!fetch_entry_points(citrix_library, citrix_entry_points)) {
        kelvane_set_last_error("Unable to find required entry points in Citrix DLL (wfapi.dll).");
        return 0;
    }
    draw_session_tag(session_tag);
    bool expected = false;
    if (monitor_started.compare_exchange_strong(expected, true) &&
        !platform::start_detached_thread(citrix_session_monitor)) {
        monitor_started = false;
    }
    // A connect never runs beside a dispatcher of its own: one left running is stopped first.
    if (const std::shared_ptr<remote_dispatcher> old = citrix_link.remove(); old != nullptr) {
        dispatcher_stop(*old);
    }
    if (citrix_channel != nullptr) {
        citrix_channel->close();
        citrix_channel.reset();
    }
    release_session_info();

    const wfapi &api = citrix_entry_points;
    std::uint32_t info_length = 0;
    if (api.query_session(nullptr, current_session, class_client_info, &citrix_session_info,
                          &info_length) == 0) {
        citrix_session_info = nullptr;
        return 0;
    }
    void *opened = api.channel_open(nullptr, current_session, "KLVN_VC");
    if (opened == nullptr) {
        kelvane_format_system_error();
        release_session_info();
        return 0;
    }
    const auto open = std::make_shared<open_channel>(opened, api);
    const std::shared_ptr<remote_dispatcher> dispatcher = dispatcher_create();
    if (dispatcher == nullptr) {
        release_session_info();
        return 0;
    }
    dispatcher->write_hook = [open](const std::uint8_t *bytes, std::uint32_t length) {
        return channel_write(*open, bytes, length);
    };
    dispatcher->read_hook = [open](std::uint8_t *buffer, std::uint32_t size, std::uint32_t &count,
                                   platform::event *stop_event) {
        return channel_read(*open, buffer, size, count, stop_event);
    };
    remote_dispatcher *self = dispatcher.get();
    dispatcher->unsolicited_hook = [self](remote_message *message) {
        remote_handle_unsolicited(*self, *message, session_tag.load());
    };
    // The monitor sleeps in the session-event wait and cannot see a broken channel: the transport
    // goes down as soon as its stream dies (the dispatcher's own thread must not stop it, so a
    // thread of its own does), and the next connect event brings it back.
    dispatcher->dead_hook = [self](const char *) {
        platform::start_detached_thread([self] { take_down_dead_channel(self); });
    };
    if (dispatcher_start(*dispatcher) != 1) {
        release_session_info();
        return 0;
    }
    citrix_channel = open;
    citrix_link.install(dispatcher);
    return 1;
}

namespace {

// With citrix_lifecycle held.
void disconnect_locked() {
    const std::shared_ptr<remote_dispatcher> dispatcher = citrix_link.remove();
    close_transport_devices(&citrix_transport, dispatcher.get());
    if (dispatcher != nullptr) {
        dispatcher_stop(*dispatcher);
    }
    release_session_info();
    if (citrix_channel != nullptr) {
        citrix_channel->close();
        citrix_channel.reset();
    }
}

}  // namespace

std::int32_t citrix_disconnect() {
    const std::lock_guard lifecycle(citrix_lifecycle);
    disconnect_locked();
    return 1;
}
