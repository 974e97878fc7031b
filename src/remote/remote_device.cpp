#include "remote/remote_device.h"

#include <cstring>
#include <string>

#include "device/feature_reports.h"
#include "device/last_error.h"
#include "device/read_loop.h"
#include "device/transports.h"
#include "local/device_notifications.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace {

remote_message_ptr request_for(std::uint32_t type, const kelvane_device *device) {
    remote_message_ptr message = remote_message_new(type);
    if (message != nullptr && device != nullptr) {
        message->path = remote_block::copy_of(device->path);
    }
    return message;
}

// The reason a status answer carries; an absent one prints as the C library prints a null text.
const char *reason_of(const remote_message &response) {
    return response.data.present() ? response.data.text() : "(null)";
}

// Sends the request and checks the answer's type and, for status answers, its status.
// failure_text: what failed, written before the reason; none for answers without status.
remote_message_ptr exchange(remote_dispatcher &dispatcher, remote_message *request,
                            std::uint32_t expected, const char *failure_text,
                            platform::event *extra = nullptr) {
    if (request == nullptr) {
        kelvane_set_last_error("Unable to build a remote request: out of memory.\n");
        return nullptr;
    }
    remote_message_ptr response;
    if (dispatcher_request(dispatcher, *request, response, extra) == 0 || response == nullptr) {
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
void undo_open(kelvane_device *device) {
    device->is_open = 0;
    kelvane_release_close_event(device);
    {
        const std::lock_guard guard(device->listeners_lock);
        kelvane_list_free(device->listeners);
        device->listeners = nullptr;
    }
    {
        const std::lock_guard guard(device->regions_lock);
        device->regions.reset();
    }
    device->identity_digest.reset();
    device->display_info = {};
    device->report_22_info = {};
}

}  // namespace

std::int32_t remote_enumerate(remote_dispatcher &dispatcher, const kelvane_transport *transport,
                              kelvane_device **chain) {
    const remote_message_ptr request = remote_message_new(remote_type::enumerate_request);
    const remote_message_ptr response =
        exchange(dispatcher, request.get(), remote_type::device_list_response, nullptr);
    if (response == nullptr) {
        return 0;
    }
    kelvane_device *head = nullptr;
    kelvane_device **tail = &head;
    auto text_of = [](const remote_block &block) {
        return std::string(block.present() ? block.text() : "");
    };
    for (const remote_device_entry &entry : response->devices) {
        auto *device = new kelvane_device();
        device->path = text_of(entry.path);
        device->product_id = entry.product_id;
        device->vendor_id = entry.vendor_id;
        device->product_name = text_of(entry.product_name);
        device->manufacturer = text_of(entry.manufacturer);
        device->transport = transport;
        *tail = device;
        tail = &device->next;
    }
    *chain = head;
    return 1;
}

std::int32_t remote_open_device(remote_dispatcher &dispatcher, kelvane_device *device) {
    const remote_message_ptr request = request_for(remote_type::open_request, device);
    if (exchange(dispatcher, request.get(), remote_type::open_response,
                 "Remote device open failed") == nullptr) {
        return 0;
    }
    platform::event *close_event = platform::event_create(false);
    auto *listeners = new kelvane_list{};
    if (close_event == nullptr) {
        kelvane_format_system_error();
    }
    {
        const std::lock_guard guard(device->read_thread_lock);
        device->close_event = close_event;
    }
    {
        const std::lock_guard guard(device->listeners_lock);
        device->listeners = listeners;
    }
    device->is_open = 1;
    if (close_event == nullptr || kelvane_read_device_description(device, false) != 1) {
        // The pad is open at the peer: close it there again, keeping the description's text.
        const std::string text = last_error_text();
        const remote_message_ptr close = request_for(remote_type::close_request, device);
        (void)exchange(dispatcher, close.get(), remote_type::close_response,
                       "Remote device close failed");
        undo_open(device);
        kelvane_set_last_error("%s", text.c_str());
        return 0;
    }
    open_device_list_add(device);
    return 1;
}

std::int32_t remote_close_device(remote_dispatcher &dispatcher, kelvane_device *device) {
    mark_closed(device);
    // A read loop of another thread ends before the request goes out, so that the close is sent
    // once, from here.
    end_read_loop_elsewhere(device);
    const remote_message_ptr request = request_for(remote_type::close_request, device);
    const remote_message_ptr response = exchange(
        dispatcher, request.get(), remote_type::close_response, "Remote device close failed");
    release_close_event(device);
    return response != nullptr ? 1 : 0;
}

void remote_close_without_channel(kelvane_device *device) {
    mark_closed(device);
    release_close_event(device);
}

std::int32_t remote_read_input(remote_dispatcher &dispatcher, kelvane_device *device) {
    const remote_message_ptr request = request_for(remote_type::read_request, device);
    if (request == nullptr) {
        kelvane_set_last_error("Unable to build a remote request: out of memory.\n");
        return 0;
    }
    remote_message_ptr response;
    if (dispatcher_request(dispatcher, *request, response, device->close_event) == 0 ||
        response == nullptr) {
        if (device->is_open.exchange(0) == 1) {
            device->transport->close_device(device);
        }
        return 0;
    }
    if (response->type != remote_type::read_response) {
        kelvane_set_last_error("Recieved invalid message type back: %u\n", response->type);
    } else if (response->status == 0) {
        kelvane_set_last_error("Remote device read failed: %s\n", reason_of(*response));
    } else {
        if (response->data.present()) {
            kelvane_dispatch_input(device, response->data.bytes.get(), response->data.length);
        }
        return 1;
    }
    if (device->is_open.exchange(0) == 1) {
        // Keep the read's text: the close may write its own.
        const std::string text = last_error_text();
        device->transport->close_device(device);
        kelvane_set_last_error("%s", text.c_str());
    }
    return 0;
}

std::int32_t remote_set_feature(remote_dispatcher &dispatcher, kelvane_device *device,
                                const std::uint8_t *bytes, std::uint32_t length) {
    const remote_message_ptr request = request_for(remote_type::set_feature_request, device);
    if (request != nullptr) {
        request->data = remote_block::copy_of(bytes, length);
    }
    return exchange(dispatcher, request.get(), remote_type::set_feature_response,
                    "Remote set feature report failed") != nullptr
               ? 1
               : 0;
}

std::int32_t remote_get_feature(remote_dispatcher &dispatcher, kelvane_device *device,
                                std::uint8_t *buffer, std::uint32_t length) {
    const remote_message_ptr request = request_for(remote_type::get_feature_request, device);
    if (request != nullptr) {
        request->report_id = length > 0 ? buffer[0] : 0;
        request->report_length = length;
    }
    const remote_message_ptr response =
        exchange(dispatcher, request.get(), remote_type::get_feature_response,
                 "Remote get feature report failed");
    if (response == nullptr) {
        return 0;
    }
    if (!response->data.present() || response->data.length < length) {
        kelvane_set_last_error(
            "Remote get feature report failed: the answer holds %u bytes, %u were asked for.\n",
            response->data.present() ? response->data.length : 0U, length);
        return 0;
    }
    std::memcpy(buffer, response->data.bytes.get(), length);
    return 1;
}

std::int32_t remote_write_output(kelvane_device *, const std::uint8_t *, std::uint32_t) {
    return 1;
}

void remote_handle_unsolicited(remote_dispatcher &dispatcher, const remote_message &message,
                               std::uint32_t session_tag) {
    switch (message.type) {
        case remote_type::session_query: {
            const remote_message_ptr reply = remote_message_new(remote_type::session_reply);
            if (reply != nullptr) {
                reply->sequence = session_tag;
                (void)dispatcher_send(dispatcher, *reply);
            }
            return;
        }
        case remote_type::device_arrived:
        case remote_type::device_removed: {
            const std::int32_t flag = message.type == remote_type::device_arrived ? 0 : 1;
            const std::string_view path = message.path.view();
            auto *copy = new char[path.size() + 1];
            std::memcpy(copy, path.data(), path.size());
            copy[path.size()] = '\0';
            if (!platform::start_detached_thread(
                    [flag, copy] { remote_device_change_thread(flag, copy); })) {
                delete[] copy;
            }
            return;
        }
        default:
            return;
    }
}

void remote_device_change_thread(std::int32_t flag, char *path) {
    notify_device_change_listeners(flag, path);
    delete[] path;
}
