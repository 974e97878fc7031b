#include "remote/remote_device.h"

#include <cstring>
#include <string>

#include "remote/remote_requests.h"
#include "remote/remote_transfers.h"

#include "device/feature_reports.h"
#include "device/last_error.h"
#include "device/read_loop.h"
#include "device/registry.h"
#include "platform/event.h"
#include "platform/system_error.h"
#include "platform/thread.h"

namespace {

// The reason a status answer carries; an absent one prints as the C library prints a null text.
const char *reason_of(const remote_message &response) {
    return response.data.present() ? response.data.text() : "(null)";
}

}  // namespace

remote_message remote_request_for(std::uint32_t type, const kelvane_device *device) {
    remote_message message;
    message.type = type;
    if (device != nullptr) {
        message.path = remote_block::lend(device->path);
    }
    return message;
}

remote_message remote_get_feature_request(const kelvane_device *device, const std::uint8_t *buffer,
                                          std::uint32_t length) {
    remote_message request = remote_request_for(remote_type::get_feature_request, device);
    request.report_id = length > 0 ? buffer[0] : 0;
    request.report_length = length;
    return request;
}

remote_message remote_set_feature_request(const kelvane_device *device, const std::uint8_t *bytes,
                                          std::uint32_t length) {
    remote_message request = remote_request_for(remote_type::set_feature_request, device);
    request.data = remote_block::lend(bytes, length);
    return request;
}

const remote_message *remote_checked_answer(const dispatcher_answer &answer, std::uint32_t expected,
                                            const char *failure_text) {
    const remote_message *response = answer.get();
    if (response == nullptr) {
        return nullptr;
    }
    if (response->type != expected) {
        kelvane_set_last_error("Recieved invalid message type back: %u\n", response->type);
        return nullptr;
    }
    if (failure_text != nullptr && response->status == 0) {
        kelvane_set_last_error("%s: %s\n", failure_text, reason_of(*response));
        return nullptr;
    }
    return response;
}

bool remote_take_feature_answer(const remote_message &response, std::uint8_t *buffer,
                                std::uint32_t length) {
    if (!response.data.present() || response.data.length < length) {
        kelvane_set_last_error(
            "Remote get feature report failed: the answer holds %u bytes, %u were asked for.\n",
            response.data.present() ? response.data.length : 0U, length);
        return false;
    }
    std::memcpy(buffer, response.data.data(), length);
    return true;
}

bool remote_transfer_allowed(const kelvane_device *device) {
    if (device->is_open == 1) {
        return true;
    }
    platform::set_last_error(platform::failure::invalid_handle);
    kelvane_format_system_error();
    return false;
}

namespace {

// Sends the request and checks the answer (remote_checked_answer).
const remote_message *exchange(remote_dispatcher &dispatcher, remote_message &request,
                               dispatcher_answer &answer, std::uint32_t expected,
                               const char *failure_text) {
    if (!dispatcher_request(dispatcher, request, answer)) {
        return nullptr;
    }
    return remote_checked_answer(answer, expected, failure_text);
}

// Ends the device's read loop when it runs on another thread than the caller's (it sees the
// device closed and returns without a close of its own).
void end_read_loop_elsewhere(kelvane_device *device) {
    bool loop_elsewhere = false;
    {
        const std::lock_guard guard(device->read_thread_lock);
        loop_elsewhere =
            device->read_thread && device->read_thread_id != platform::current_thread_id();
    }
    if (loop_elsewhere) {
        kelvane_stop_read_loop(device);
    }
}

// Releases the device's close_event, which a read loop of another thread may be waiting on.
void release_close_event(kelvane_device *device) {
    end_read_loop_elsewhere(device);
    kelvane_release_close_event(device);
}

void mark_closed(kelvane_device *device) {
    device->is_open = 0;
    open_device_list_remove(device);
}

// Gives back what a failed open acquired; the record returns to its enumerated state.
void undo_open(kelvane_device *device) noexcept {
    device->is_open = 0;
    kelvane_release_close_event(device);
    {
        const std::lock_guard guard(device->listeners_lock);
        device->listeners.reset();
    }
    {
        const std::lock_guard guard(device->regions_lock);
        device->regions.reset();
        device->display_info = {};
    }
    device->restore_scratch.reset();
    device->identity_digest.reset();
    device->report_22_info = {};
}

// Until dismissed, undoes an open that fails after all (a false answer or an exception), keeping
// the failure's text: what is under way of its run is given up, and a pad that the peer opened
// is closed there again.
class open_guard {
  public:
    open_guard(remote_dispatcher &dispatcher, kelvane_device *device, remote_transfers &run)
        : dispatcher_(dispatcher), device_(device), run_(run) {}
    ~open_guard() {
        if (device_ == nullptr) {
            return;
        }
        const kept_last_error kept;
        try {
            const bool opened = run_.settle_open();
            run_.skip_all();
            if (opened) {
                remote_message close = remote_request_for(remote_type::close_request, device_);
                dispatcher_answer answer;
                (void)exchange(dispatcher_, close, answer, remote_type::close_response,
                               "Remote device close failed");
            }
        } catch (...) {  // NOLINT(bugprone-empty-catch): the pad stays open at the peer then
        }
        undo_open(device_);
    }
    open_guard(const open_guard &) = delete;
    open_guard &operator=(const open_guard &) = delete;
    void dismiss() { device_ = nullptr; }

  private:
    remote_dispatcher &dispatcher_;
    kelvane_device *device_;
    remote_transfers &run_;
};

}  // namespace

bool remote_enumerate(remote_dispatcher &dispatcher, kelvane_transport *transport,
                      device_chain &chain) {
    remote_message request = remote_request_for(remote_type::enumerate_request, nullptr);
    dispatcher_answer answer;
    const remote_message *response =
        exchange(dispatcher, request, answer, remote_type::device_list_response, nullptr);
    if (response == nullptr) {
        return false;
    }
    auto text_of = [](const remote_block &block) {
        return std::string(block.present() ? block.text() : "");
    };
    device_chain found;
    for (const remote_device_entry &entry : response->devices) {
        auto device = std::make_unique<kelvane_device>();
        device->path = text_of(entry.path);
        device->product_id = entry.product_id;
        device->vendor_id = entry.vendor_id;
        device->product_name = text_of(entry.product_name);
        device->manufacturer = text_of(entry.manufacturer);
        device->transport = transport;
        found.push_back(std::move(device));
    }
    chain = std::move(found);
    return true;
}

bool remote_open_device(remote_dispatcher &dispatcher, kelvane_device *device, after_open *then) {
    // What the open gives the device is had before anything goes out, so that failing to have it
    // leaves nothing open at the peer.
    std::shared_ptr<platform::event> close_event = platform::event_create(false);
    if (close_event == nullptr) {
        kelvane_format_system_error();
        return false;
    }
    auto listeners = std::make_unique<kelvane_list<input_listener>>();
    // A host's ZEVA_Open takes one of these, so that it needs no allocation.
    listeners->reserve(listener_entries_reserved);
    // Entries for the transfers that the session's calls have in flight together, beside the
    // session's read, so that those calls need no allocation.
    if (!dispatcher_reserve(dispatcher, remote_session_requests)) {
        return false;
    }
    {
        const std::lock_guard lock(device->read_thread_lock);
        device->close_event = std::move(close_event);
    }
    {
        const std::lock_guard lock(device->listeners_lock);
        device->listeners = std::move(listeners);
    }
    // Open already for the description's first fetches, which go out behind the open_request
    // before the peer has answered it; the record is nobody else's yet.
    device->is_open = 1;
    remote_transfers run(dispatcher, device);
    open_guard guard(dispatcher, device, run);
    run.lead_with_open();
    device_description description(device, false, nullptr);
    description.begin(run);
    if (then != nullptr) {
        then->post(run);
    }
    const bool described = description.finish(run);
    if (!run.settle_open() || !described) {
        return false;
    }
    open_device_list_add(device);
    guard.dismiss();
    if (then != nullptr) {
        then->collect(run);
    }
    return true;
}

bool remote_close_device(remote_dispatcher &dispatcher, kelvane_device *device) {
    mark_closed(device);
    // A read loop of another thread ends before the request goes out, so that the close is sent
    // once, from here.
    end_read_loop_elsewhere(device);
    remote_message request = remote_request_for(remote_type::close_request, device);
    dispatcher_answer answer;
    const bool closed = exchange(dispatcher, request, answer, remote_type::close_response,
                                 "Remote device close failed") != nullptr;
    release_close_event(device);
    return closed;
}

void close_transport_devices(const kelvane_transport *transport, remote_dispatcher *dispatcher) {
    for (kelvane_device *device : open_device_list_take(transport)) {
        // Claimed here, so that the device's read thread, failing at the same moment, does not
        // close it a second time.
        if (device->is_open.exchange(0) == 1) {
            if (dispatcher != nullptr) {
                (void)remote_close_device(*dispatcher, device);
            } else {
                remote_close_without_channel(device);
            }
        }
        kelvane_transport_close_done(device);
    }
}

void remote_close_without_channel(kelvane_device *device) {
    mark_closed(device);
    release_close_event(device);
}

bool remote_read_input(remote_dispatcher &dispatcher, kelvane_device *device) {
    if (device->is_open != 1) {
        kelvane_set_last_error("Device isn't open.");
        return false;
    }
    remote_message request = remote_request_for(remote_type::read_request, device);
    // The read thread is the only one that closes the device while it reads, so the event stays.
    platform::event *close_event = nullptr;
    {
        const std::lock_guard guard(device->read_thread_lock);
        close_event = device->close_event.get();
    }
    dispatcher_answer answer(requester_thread::module);  // the read loop's own thread
    if (!dispatcher_request(dispatcher, request, answer, close_event) || !answer) {
        if (device->is_open.exchange(0) == 1) {
            device->transport->close_device(device);
        }
        return false;
    }
    const remote_message &response = *answer;
    if (response.type != remote_type::read_response) {
        kelvane_set_last_error("Recieved invalid message type back: %u\n", response.type);
    } else if (response.status == 0) {
        kelvane_set_last_error("Remote device read failed: %s\n", reason_of(response));
    } else {
        if (response.data.present()) {
            kelvane_dispatch_input(device, response.data.data(), response.data.length);
        }
        return true;
    }
    if (device->is_open.exchange(0) == 1) {
        // Keep the read's text: the close may write its own.
        char text[last_error_text_size];
        std::memcpy(text, last_error_text(), sizeof text);
        device->transport->close_device(device);
        kelvane_set_last_error("%s", text);
    }
    return false;
}

bool remote_set_feature(remote_dispatcher &dispatcher, kelvane_device *device,
                        const std::uint8_t *bytes, std::uint32_t length) {
    if (!remote_transfer_allowed(device)) {
        return false;
    }
    remote_message request = remote_set_feature_request(device, bytes, length);
    dispatcher_answer answer;
    return exchange(dispatcher, request, answer, remote_type::set_feature_response,
                    remote_set_feature_failed) != nullptr;
}

bool remote_get_feature(remote_dispatcher &dispatcher, kelvane_device *device, std::uint8_t *buffer,
                        std::uint32_t length) {
    if (!remote_transfer_allowed(device)) {
        return false;
    }
    remote_message request = remote_get_feature_request(device, buffer, length);
    dispatcher_answer answer;
    const remote_message *response = exchange(
        dispatcher, request, answer, remote_type::get_feature_response, remote_get_feature_failed);
    return response != nullptr && remote_take_feature_answer(*response, buffer, length);
}

remote_probe_result remote_probe(remote_dispatcher &dispatcher,
                                 std::optional<std::vector<std::string>> &listed) {
    listed.reset();
    remote_message request = remote_request_for(remote_type::enumerate_request, nullptr);
    dispatcher_answer answer(requester_thread::module);  // the transport monitor's thread
    if (dispatcher_request(dispatcher, request, answer) && answer) {
        const remote_message *response = answer.get();
        if (response->type == remote_type::device_list_response) {
            std::vector<std::string> paths;
            paths.reserve(response->devices.size());
            for (const remote_device_entry &entry : response->devices) {
                paths.emplace_back(entry.path.view());
            }
            listed = std::move(paths);
        }
        return remote_probe_result::answered;
    }
    if (dispatcher_stream_dead(dispatcher) || !dispatcher_running(dispatcher)) {
        return remote_probe_result::broken;
    }
    return remote_probe_result::unanswered;
}

bool remote_write_output(kelvane_device *, const std::uint8_t *, std::uint32_t) {
    return true;
}

void remote_handle_unsolicited(remote_dispatcher &dispatcher, const remote_message &message,
                               std::uint32_t session_tag) {
    switch (message.type) {
        case remote_type::session_query: {
            remote_message reply;
            reply.type = remote_type::session_reply;
            reply.sequence = session_tag;
            (void)dispatcher_send(dispatcher, reply);
            return;
        }
        case remote_type::device_arrived:
        case remote_type::device_removed: {
            const std::int32_t flag = message.type == remote_type::device_arrived ? 0 : 1;
            (void)platform::start_detached_thread(
                [flag, path = std::string(message.path.view())]() noexcept {
                    remote_device_change_thread(flag, path);
                });
            return;
        }
        default:
            return;
    }
}

void remote_device_change_thread(std::int32_t flag, const std::string &path) noexcept {
    try {
        notify_device_change_listeners(flag, path.c_str());
    } catch (...) {  // NOLINT(bugprone-empty-catch): the notice is dropped
    }
}
