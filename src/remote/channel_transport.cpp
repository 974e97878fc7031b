#include "remote/channel_transport.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "device/last_error.h"
#include "device/registry.h"
#include "device/transports.h"
#include "platform/backends.h"
#include "remote/remote_device.h"
#include "remote/remote_transfers.h"

// The open channel, shared by the dispatcher's hooks and the transport: closing waits for the
// calls in progress, and later calls fail instead of reaching a closed channel.
class channel_transport::connection {
  public:
    connection(opened_channel opened, const char *transport_name)
        : opened_(std::move(opened)), interruptible_(opened_.stream.get()), name_(transport_name) {}
    ~connection() { close(); }
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    bool write(const std::uint8_t *bytes, std::uint32_t length) {
        const std::shared_lock guard(use_);
        if (opened_.stream == nullptr) {
            kelvane_set_last_error("The %s transport is not connected.\n", name_);
            return false;
        }
        if (!opened_.stream->write(bytes, length)) {
            kelvane_format_system_error();
            return false;
        }
        return true;
    }

    // A failed read leaves a text; a read on a closed channel fails with "The <name> transport
    // is not connected.\n".
    platform::channel::read_result read(std::uint8_t *buffer, std::size_t capacity,
                                        const platform::channel::read_wait &wait) {
        const std::shared_lock guard(use_);
        if (opened_.stream == nullptr) {
            kelvane_set_last_error("The %s transport is not connected.\n", name_);
            return platform::channel::read_result::failed();
        }
        const platform::channel::read_result result = opened_.stream->read(buffer, capacity, wait);
        if (result.ended == platform::channel::read_result::end::failed) {
            kelvane_format_system_error();
        }
        return result;
    }

    bool reads_beside_events() const { return opened_.stream->reads_beside_events(); }

    // Ends a read that the stop event cannot end. A blocked read holds use_, so this must not
    // wait for it: the stream is reached through a pointer of its own that close clears first.
    void interrupt() noexcept {
        try {
            const std::lock_guard guard(interrupt_lock_);
            if (interruptible_ != nullptr) {
                interruptible_->interrupt();
            }
        } catch (...) {  // NOLINT(bugprone-empty-catch): the read then ends at its own limit
        }
    }

    void close() noexcept {
        {
            const std::lock_guard guard(interrupt_lock_);
            interruptible_ = nullptr;
        }
        const std::unique_lock guard(use_);
        opened_.held.reset();
        opened_.stream.reset();
    }

  private:
    std::shared_mutex use_;
    opened_channel opened_;  // guarded by use_
    std::mutex interrupt_lock_;
    // opened_'s stream until close clears it; guarded by interrupt_lock_.
    platform::channel::stream *interruptible_;
    const char *name_;
};

std::shared_ptr<remote_dispatcher> channel_transport::running() const {
    std::shared_ptr<remote_dispatcher> dispatcher;
    {
        const std::lock_guard guard(dispatcher_lock_);
        dispatcher = dispatcher_;
    }
    if (dispatcher == nullptr || !dispatcher_running(*dispatcher)) {
        kelvane_set_last_error("The %s transport is not connected.\n", form_.name());
        return nullptr;
    }
    return dispatcher;
}

bool channel_transport::enabled() const {
    return kelvane_transport_enabled(this) != 0;
}

void channel_transport::set_enabled(bool enabled) {
    kelvane_set_transport_enabled(this, enabled ? 1 : 0);
}

void channel_transport::settle() {
    // A take-down disables the transport with lifecycle_ held and holds it until the channel is
    // closed.
    const std::lock_guard lifecycle(lifecycle_);
}

bool channel_transport::stream_dead() const {
    const std::lock_guard guard(dispatcher_lock_);
    return dispatcher_ != nullptr && dispatcher_stream_dead(*dispatcher_);
}

void channel_transport::draw_session_tag() {
    if (session_tag_.load() != 0) {
        return;
    }
    platform::random_source &random = platform::random_backend();
    random.seed(static_cast<std::uint32_t>(platform::clock_backend().now_seconds()));
    // A drawn 0 is drawn again at the next connect.
    session_tag_.store(random.draw() & 0x7FFFU);
}

void channel_transport::start_monitor_once() {
    const std::lock_guard guard(monitor_lock_);
    if (monitor_started_.load() || !form_.needs_monitor()) {
        return;
    }
    // Until it runs, the next device listing tries again (retry_monitor).
    monitor_wanted_ = true;
    platform::event_ptr stop = platform::event_create(true);
    if (stop == nullptr) {
        return;
    }
    const platform::event *stop_event = stop.get();
    try {
        monitor_ = std::thread([this, stop_event]() noexcept {
            try {
                form_.monitor(*this, stop_event);
            } catch (...) {  // NOLINT(bugprone-empty-catch): the monitor ends
            }
        });
    } catch (const std::system_error &) {
        return;
    }
    monitor_stop_ = std::move(stop);
    monitor_started_ = true;
}

bool channel_transport::retry_monitor() {
    if (monitor_started_.load()) {
        return true;
    }
    {
        const std::lock_guard guard(monitor_lock_);
        if (!monitor_wanted_) {
            return true;
        }
    }
    start_monitor_once();
    if (monitor_started_.load()) {
        return true;
    }
    kelvane_set_last_error("The %s transport's session monitor could not be started.\n",
                           form_.name());
    return false;
}

bool channel_transport::start() {
    const std::lock_guard lifecycle(lifecycle_);
    if (!form_.prepare()) {
        return false;
    }
    draw_session_tag();
    const bool connected = connect_locked();
    // The monitor runs from the first connect on, whatever the rest of it did; started last, so
    // that a connect that throws leaves no thread behind.
    start_monitor_once();
    return connected;
}

bool channel_transport::connect_locked() {
    // A connect never runs beside a dispatcher of its own: one left running is stopped first,
    // with the devices opened over it.
    disconnect_locked();

    opened_channel opened = form_.open(session_tag_.load());
    if (opened.stream == nullptr) {
        return false;
    }
    const unsigned peer_queries = opened.peer_queries;
    const auto open = std::make_shared<connection>(std::move(opened), form_.name());
    const std::shared_ptr<remote_dispatcher> dispatcher = dispatcher_create();
    if (dispatcher == nullptr) {
        return false;
    }
    dispatcher_hooks hooks;
    hooks.write = [open](const std::uint8_t *bytes, std::uint32_t length) {
        return open->write(bytes, length);
    };
    hooks.read = [open](std::uint8_t *buffer, std::size_t size,
                        const platform::channel::read_wait &wait) {
        return open->read(buffer, size, wait);
    };
    hooks.reads_beside_events = open->reads_beside_events();
    hooks.interrupt = [open]() { open->interrupt(); };
    remote_dispatcher *self = dispatcher.get();
    const std::weak_ptr<remote_dispatcher> weak = dispatcher;
    const bool query_means_new_client = form_.peer_query_means_new_client();
    hooks.unsolicited = [this, self, weak, query_means_new_client](remote_message *message) {
        remote_handle_unsolicited(*self, *message, session_tag_.load());
        if (query_means_new_client && message->type == remote_type::session_query) {
            // A peer that asks who we are has not seen this connection's handshake: the pads
            // opened over it are not open there. A new connect starts afresh.
            take_down_from_elsewhere(weak);
        }
    };
    // A dead stream takes the transport down at once: enabled with a dead stream, its listing
    // would fail every device list until the monitor looked again.
    hooks.dead = [this, weak](const char *) { take_down_from_elsewhere(weak); };
    if (!dispatcher_start(*dispatcher, std::move(hooks))) {
        return false;
    }
    remote_message query;
    query.type = remote_type::session_query;
    for (unsigned i = 0; i < peer_queries; ++i) {
        remote_handle_unsolicited(*dispatcher, query, session_tag_.load());
    }
    connection_ = open;
    const std::lock_guard guard(dispatcher_lock_);
    dispatcher_ = dispatcher;
    return true;
}

void channel_transport::disconnect_locked() {
    // Operations from now on fail at once; those under way keep their reference.
    std::shared_ptr<remote_dispatcher> dispatcher;
    {
        const std::lock_guard guard(dispatcher_lock_);
        dispatcher = std::move(dispatcher_);
    }
    close_transport_devices(this, dispatcher.get());
    if (dispatcher != nullptr) {
        dispatcher_stop(*dispatcher);
    }
    if (connection_ != nullptr) {
        connection_->close();
        connection_.reset();
    }
}

bool channel_transport::stop() {
    const std::lock_guard lifecycle(lifecycle_);
    disconnect_locked();
    return true;
}

void channel_transport::take_down_from_elsewhere(std::weak_ptr<remote_dispatcher> which) {
    (void)platform::start_detached_thread([this, which = std::move(which)]() noexcept {
        try {
            take_down_if_current(which);
        } catch (...) {  // NOLINT(bugprone-empty-catch): the monitor's next look retries
        }
    });
}

void channel_transport::take_down_if_current(const std::weak_ptr<remote_dispatcher> &which) {
    const std::lock_guard lifecycle(lifecycle_);
    {
        // A dispatcher still alive has an address of its own: a newer one is never taken for it.
        const std::shared_ptr<remote_dispatcher> alive = which.lock();
        const std::lock_guard guard(dispatcher_lock_);
        if (alive == nullptr || dispatcher_ != alive) {
            return;
        }
    }
    set_enabled(false);
    disconnect_locked();
}

bool channel_transport::client_answers_probe() {
    const std::shared_ptr<remote_dispatcher> dispatcher = running();
    if (dispatcher == nullptr) {
        return false;
    }
    std::optional<std::vector<std::string>> listed;
    switch (remote_probe(*dispatcher, listed)) {
        case remote_probe_result::broken:
            return false;
        case remote_probe_result::unanswered: {
            // A peer that never answered a probe may simply be slow to start; one that did and
            // stops has gone.
            const std::lock_guard guard(dispatcher_lock_);
            return probe_answered_on_.lock() != dispatcher;
        }
        case remote_probe_result::answered:
            break;
    }
    {
        const std::lock_guard guard(dispatcher_lock_);
        probe_answered_on_ = dispatcher;
    }
    if (!listed) {
        return true;
    }
    for (const std::string &path : open_device_paths(this)) {
        if (std::find(listed->begin(), listed->end(), path) == listed->end()) {
            return false;
        }
    }
    return true;
}

void channel_transport::withdraw() {
    stop();
    std::thread monitor;
    platform::event_ptr stop_event;
    {
        const std::lock_guard guard(monitor_lock_);
        monitor = std::move(monitor_);
        stop_event = std::move(monitor_stop_);
        monitor_started_ = false;
        monitor_wanted_ = false;
    }
    if (monitor.joinable()) {
        platform::event_set(stop_event.get());
        monitor.join();
    }
}

void channel_transport::bring_up() {
    if (!enabled() && start()) {
        set_enabled(true);
        announce_listed_devices();
    }
}

void channel_transport::take_down() {
    if (enabled()) {
        set_enabled(false);
    }
    // Also when a dead stream's take-down is under way on another thread: this returns once the
    // channel is closed, so that the next look sees the session as it is.
    stop();
}

void channel_transport::announce_listed_devices() {
    device_chain chain;
    if (!kelvane_enumerate_devices(chain)) {
        return;
    }
    for (const kelvane_device &device : chain) {
        notify_device_change_listeners(0, device.path.c_str());
    }
}

bool channel_transport::open_device(kelvane_device *device) {
    const auto dispatcher = running();
    return dispatcher != nullptr && remote_open_device(*dispatcher, device);
}

bool channel_transport::open_device_then(kelvane_device *device, after_open &then) {
    const auto dispatcher = running();
    return dispatcher != nullptr && remote_open_device(*dispatcher, device, &then);
}

void channel_transport::with_transfers(kelvane_device *device, transfers_body body) {
    const auto dispatcher = running();
    if (dispatcher == nullptr) {
        // Each transfer fails as it is collected, as it would one by one.
        kelvane_transport::with_transfers(device, body);
        return;
    }
    remote_transfers run(*dispatcher, device);
    body(run);
}

bool channel_transport::close_device(kelvane_device *device) {
    const auto dispatcher = running();
    if (dispatcher == nullptr) {
        // Nothing can reach the peer; the device is closed here all the same, keeping the text.
        char text[last_error_text_size];
        std::memcpy(text, last_error_text(), sizeof text);
        remote_close_without_channel(device);
        kelvane_set_last_error("%s", text);
        return false;
    }
    return remote_close_device(*dispatcher, device);
}

bool channel_transport::enumerate(device_chain &chain) {
    const auto dispatcher = running();
    return dispatcher != nullptr && remote_enumerate(*dispatcher, this, chain);
}

bool channel_transport::read_input(kelvane_device *device) {
    const auto dispatcher = running();
    if (dispatcher == nullptr) {
        if (device->is_open == 1) {
            close_device(device);
        }
        return false;
    }
    return remote_read_input(*dispatcher, device);
}

bool channel_transport::write_output(kelvane_device *device, const std::uint8_t *bytes,
                                     std::uint32_t length) {
    return remote_write_output(device, bytes, length);
}

bool channel_transport::set_feature(kelvane_device *device, const std::uint8_t *bytes,
                                    std::uint32_t length) {
    const auto dispatcher = running();
    return dispatcher != nullptr && remote_set_feature(*dispatcher, device, bytes, length);
}

bool channel_transport::get_feature(kelvane_device *device, std::uint8_t *buffer,
                                    std::uint32_t length) {
    const auto dispatcher = running();
    return dispatcher != nullptr && remote_get_feature(*dispatcher, device, buffer, length);
}
