// Sessions, information queries and event delivery.

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "device/feature_reports.h"
#include "device/last_error.h"
#include "device/read_loop.h"
#include "device/regions.h"
#include "device/registry.h"
#include "device/transports.h"
#include "host/export_guard.h"
#include "host/host_events.h"
#include "host/host_state.h"
#include "platform/thread.h"

namespace {

kelvane_device *device_of(zeva_session *session) {
    return reinterpret_cast<kelvane_device *>(session);
}

bool on_read_thread(kelvane_device *device) {
    const std::lock_guard lock(device->read_thread_lock);
    return device->read_thread && device->read_thread_id == platform::current_thread_id();
}

// A scaled value of the signing area, in the range of the 32-bit result.
std::int32_t clamp_to_int32(std::int64_t value) {
    return value > std::numeric_limits<std::int32_t>::max()
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(value);
}

// Until dismissed, closes an opened device again when the session cannot be set up after all.
class close_on_failure {
  public:
    explicit close_on_failure(kelvane_device *device) : device_(device) {}
    ~close_on_failure() {
        if (device_ == nullptr) {
            return;
        }
        kelvane_stop_read_loop(device_);
        if (device_->is_open != 0) {
            try {
                device_->transport->close_device(device_);
            } catch (...) {  // NOLINT(bugprone-empty-catch): the record goes all the same
            }
        }
        kelvane_wait_until_released_by_transports(device_);
    }
    close_on_failure(const close_on_failure &) = delete;
    close_on_failure &operator=(const close_on_failure &) = delete;
    void dismiss() { device_ = nullptr; }

  private:
    kelvane_device *device_;
};

// What a session's creation has the pad do right after the open: fetch the signing area, start
// the read loop and send the session start. Made one by one, the loop starts between the two;
// where transfers go out together, both go out behind the open's own, and the loop starts once
// the signing area has come.
class session_start final : public after_open {
  public:
    explicit session_start(kelvane_device *device) : device_(device) {}

    void post(feature_transfers &transfers) override {
        report_.fill(0);
        report_[0] = signing_area_report;
        transfers.post_get(report_.data(), signing_area_report_length);
        kelvane_post_session_start(transfers);
    }

    void collect(feature_transfers &transfers) override {
        signing_area area{};
        if (transfers.collect()) {
            area = kelvane_decode_signing_area(report_.data());
        }
        if (area.report_id == 0) {
            area.x_min = 0;
            area.x_max = 65535;
            area.y_min = 0;
            area.y_max = 65535;
        }
        store_signing_area(area);
        loop_started_ = kelvane_start_read_loop(device_);
        if (!loop_started_) {
            transfers.skip();  // the session start
            return;
        }
        (void)transfers.collect();  // the session start's result does not matter
    }

    bool loop_started() const { return loop_started_; }

  private:
    kelvane_device *device_;
    std::array<std::uint8_t, signing_area_report_length> report_{};
    bool loop_started_ = false;
};

std::int32_t create_session(const char *path, zeva_session **session) {
    device_chain chain;
    if (!kelvane_enumerate_devices(chain)) {
        report_error_to_host();
        return ZEVA_ERROR_DEVICE;
    }
    // The others are released with the chain.
    std::unique_ptr<kelvane_device> device = chain.take(path);
    if (device == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    // A failed open has undone what the transport acquired for the device; what comes after a
    // successful one is undone here.
    close_on_failure guard(device.get());
    session_start start(device.get());
    if (!device->transport->open_device_then(device.get(), start) || !start.loop_started()) {
        report_error_to_host();
        return ZEVA_ERROR_DEVICE;
    }
    guard.dismiss();
    *session = reinterpret_cast<zeva_session *>(device.release());
    return ZEVA_OK;
}

// Restores the pad's regions and sends the session end in one run, the end behind the restore's
// writes; once it has been made, the read loop is told to end, so that where transfers go out
// together its close goes out behind them too. Results do not matter.
void end_session_at_pad(kelvane_device *device) {
    const auto loop_may_end = [device] { kelvane_begin_stop_read_loop(device); };
    device->transport->with_transfers(device, [&](feature_transfers &transfers) {
        region_restore restore(device);
        restore.begin(transfers);
        kelvane_post_session_end(transfers);
        transfers.when_made(loop_may_end);
        (void)restore.finish(transfers);
        (void)transfers.collect();
    });
}

}  // namespace

extern "C" {

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_CreateSession(const char *path,
                                                      zeva_session **session) noexcept {
    if (session == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    return guarded_export({ZEVA_ERROR_DEVICE, true}, may_wait::yes,
                          [&] { return create_session(path, session); });
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_FreeSession(zeva_session *session) noexcept {
    if (session == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    return guarded_export({ZEVA_OK}, may_wait::no, [&] {
        kelvane_device *device = device_of(session);
        // Needs no allocation: the transfers use what the open took, the stop an event of the
        // loop. Transfers wait for their answers: a thread that cannot wait leaves them out, as
        // when they fail.
        if (device->is_open != 0 && prepare_host_thread()) {
            try {
                end_session_at_pad(device);
            } catch (...) {  // NOLINT(bugprone-empty-catch): their results do not matter either
            }
        }
        if (on_read_thread(device)) {
            // Called from a callback: the read loop releases the record once it has returned.
            device->free_after_read_loop = true;
            kelvane_stop_read_loop(device);
            return ZEVA_OK;
        }
        kelvane_stop_read_loop(device);
        kelvane_wait_until_released_by_transports(device);
        kelvane_free_devices(std::unique_ptr<kelvane_device>(device));
        return ZEVA_OK;
    });
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_GetInfoInt(zeva_session *session, std::int32_t code,
                                                   std::int32_t *value) noexcept {
    if (session == nullptr || value == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    kelvane_device *device = device_of(session);
    switch (code) {
        case ZEVA_INFO_DEVICE_KIND:
            *value = 1003;
            return ZEVA_OK;
        case ZEVA_INFO_FLAG_4:
        case ZEVA_INFO_FLAG_8:
        case ZEVA_INFO_FLAG_26:
            *value = 1;
            return ZEVA_OK;
        case ZEVA_INFO_VALUE_5:
            *value = 13107;
            return ZEVA_OK;
        case ZEVA_INFO_VALUE_6:
            *value = 120;
            return ZEVA_OK;
        case ZEVA_INFO_HAS_DISPLAY:
            // Asks the pad; on a failure nothing is written.
            return guarded_export({ZEVA_ERROR_ARGUMENT}, may_wait::yes, [&] {
                *value = kelvane_has_display(device) ? 1 : 0;
                return ZEVA_OK;
            });
        case ZEVA_INFO_DISPLAY_BYTE5:
            *value = device->display_info.byte5;
            return ZEVA_OK;
        case ZEVA_INFO_VALUE_24:
            *value = 0;
            return ZEVA_OK;
        case ZEVA_INFO_COLOR_MASK:
            *value = 0xFFFFFF;
            return ZEVA_OK;
        case ZEVA_INFO_VALUE_27:
            *value = 255;
            return ZEVA_OK;
        default:
            return ZEVA_ERROR_ARGUMENT;
    }
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_GetInfoRect(zeva_session *session, std::int32_t code,
                                                    std::int32_t *rect) noexcept {
    if (session == nullptr || rect == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    const display_info &display = device_of(session)->display_info;
    switch (code) {
        case ZEVA_INFO_SIGNING_AREA: {
            const signing_area area = current_signing_area();
            rect[0] = area.x_min;
            rect[1] = area.x_max;
            rect[2] = clamp_to_int32(scale_pen_y(area.y_min, display));
            rect[3] = clamp_to_int32(scale_pen_y(area.y_max, display));
            return ZEVA_OK;
        }
        case ZEVA_INFO_DISPLAY_AREA:
        case ZEVA_INFO_DISPLAY_AREA_28:
            rect[0] = 0;
            rect[1] = display.display_width;
            rect[2] = 0;
            rect[3] = display.display_height;
            return ZEVA_OK;
        default:
            return ZEVA_ERROR_ARGUMENT;
    }
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_GetInfoString(zeva_session *session, std::int32_t code,
                                                      char *buffer, std::int32_t size) noexcept {
    if (session == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    const kelvane_device *device = device_of(session);
    const char *text = nullptr;
    std::size_t length = 0;
    switch (code) {
        case ZEVA_INFO_PRODUCT_NAME:
            text = device->product_name.c_str();
            length = device->product_name.size();
            break;
        case ZEVA_INFO_MANUFACTURER:
            text = device->manufacturer.c_str();
            length = device->manufacturer.size();
            break;
        case ZEVA_INFO_IMAGE_FORMATS:
            text = "bmp";
            length = 3;
            break;
        case ZEVA_INFO_STRING_40:
            return ZEVA_ERROR_NOT_SUPPORTED;
        default:
            return ZEVA_ERROR_ARGUMENT;
    }
    if (buffer == nullptr || size <= 0 || length >= static_cast<std::size_t>(size)) {
        return ZEVA_ERROR_ARGUMENT;
    }
    std::memcpy(buffer, text, length + 1);
    return ZEVA_OK;
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_SetInfoInt(zeva_session *, std::int32_t,
                                                   std::int32_t) noexcept {
    return ZEVA_ERROR_NOT_SUPPORTED;
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_SetInfoRect(zeva_session *, std::int32_t,
                                                    const std::int32_t *) noexcept {
    return ZEVA_ERROR_NOT_SUPPORTED;
}

// A delivery that cannot be added (more open deliveries than the session laid by at its start
// allocate) adds nothing.
ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_Open(zeva_session *session) noexcept {
    if (session == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    return guarded_export({ZEVA_ERROR_ARGUMENT}, may_wait::no, [&] {
        kelvane_device *device = device_of(session);
        const std::lock_guard lock(device->listeners_lock);
        if (device->listeners != nullptr) {
            device->listeners->add(&host_event_listener);
        }
        return ZEVA_OK;
    });
}

ZEVA_EXPORT std::int32_t ZEVA_CALL ZEVA_Close(zeva_session *session) noexcept {
    if (session == nullptr) {
        return ZEVA_ERROR_ARGUMENT;
    }
    return guarded_export({ZEVA_ERROR_ARGUMENT}, may_wait::no, [&] {
        kelvane_device *device = device_of(session);
        const std::lock_guard lock(device->listeners_lock);
        if (device->listeners != nullptr) {
            device->listeners->remove(device->listeners->find(&host_event_listener));
        }
        return ZEVA_OK;
    });
}

}  // extern "C"
