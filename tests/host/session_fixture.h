#pragma once

// Sessions on simulated pads through the exports: one simulated HID stack per test process, the
// module started once, and the host's callbacks recorded.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/backends.h"
#include "platform/event.h"
#include "sim/hid_backend.h"
#include "sim/pad.h"
#include "support/wait.h"
#include "zeva.h"

namespace host_test {

inline sim::hid_backend &hid() {
    static sim::hid_backend backend;
    return backend;
}

inline void start_module() {
    static const bool started = [] {
        platform::install_backends({.hid = &hid()});
        ZEVA_Initialize();
        return true;
    }();
    (void)started;
}

inline std::shared_ptr<sim::pad> plug_pad(const std::string &path,
                                          sim::pad_description description = {},
                                          sim::pad_identity identity = {}) {
    auto pad = std::make_shared<sim::pad>(std::move(identity), std::move(description));
    hid().add(sim::pad_interface(path, pad));
    return pad;
}

struct pen_event {
    std::uint32_t number;
    std::int32_t x;
    std::int32_t y;
    std::int32_t state;
    bool operator==(const pen_event &) const = default;
};

struct button_event {
    std::int32_t region;
    std::int32_t one;
    std::int32_t two;
    bool operator==(const button_event &) const = default;
};

// What the host's callbacks received. Hooks run inside the callbacks, on the read thread.
struct event_log {
    std::mutex lock;
    std::vector<pen_event> pens;
    std::vector<button_event> buttons;
    std::vector<std::string> errors;
    std::function<void(const pen_event &)> on_pen;
    std::function<void(const button_event &)> on_button;
    test::signal_counter pen_calls;
    test::signal_counter button_calls;

    std::vector<pen_event> pen_events() {
        const std::lock_guard guard(lock);
        return pens;
    }
    std::vector<button_event> button_events() {
        const std::lock_guard guard(lock);
        return buttons;
    }
};

inline event_log &events() {
    static event_log log;
    return log;
}

inline constexpr std::uintptr_t host_value = 77;

inline void ZEVA_CALL record_pen(std::uintptr_t user_value, std::uint32_t number, std::int32_t x,
                                 std::int32_t y, std::int32_t state, std::int32_t reserved) {
    EXPECT_EQ(user_value, host_value);
    EXPECT_EQ(reserved, 0);
    const pen_event event{number, x, y, state};
    {
        const std::lock_guard guard(events().lock);
        events().pens.push_back(event);
    }
    if (events().on_pen) {
        events().on_pen(event);
    }
    events().pen_calls.notify();
}

inline void ZEVA_CALL record_button(std::uintptr_t user_value, std::int32_t region,
                                    std::int32_t one, std::int32_t two) {
    EXPECT_EQ(user_value, host_value);
    const button_event event{region, one, two};
    {
        const std::lock_guard guard(events().lock);
        events().buttons.push_back(event);
    }
    if (events().on_button) {
        events().on_button(event);
    }
    events().button_calls.notify();
}

inline void ZEVA_CALL record_error(std::uintptr_t, std::int32_t code, const char *text) {
    EXPECT_EQ(code, ZEVA_ERROR_MESSAGE);
    const std::lock_guard guard(events().lock);
    events().errors.emplace_back(text);
}

inline void record_callbacks(zeva_session *session) {
    ASSERT_EQ(ZEVA_SetCallback(session, record_pen, record_button, record_error, host_value),
              ZEVA_OK);
}

// The error callback registered before any session exists (the session argument of
// ZEVA_SetCallback is only checked for presence).
inline void record_errors_without_session() {
    static int placeholder;
    ASSERT_EQ(ZEVA_SetCallback(reinterpret_cast<zeva_session *>(&placeholder), record_pen,
                               record_button, record_error, host_value),
              ZEVA_OK);
}

// The feature reports with the id that the pad was sent, in order.
inline std::vector<std::vector<std::uint8_t>> sent_features(const sim::pad &pad, std::uint8_t id) {
    std::vector<std::vector<std::uint8_t>> reports;
    for (const sim::sent_report &report : pad.sent()) {
        if (report.how == sim::sent_report::kind::feature && !report.bytes.empty() &&
            report.bytes[0] == id) {
            reports.push_back(report.bytes);
        }
    }
    return reports;
}

// The ids of the feature reports the pad was sent, in order.
inline std::vector<std::uint8_t> sent_feature_ids(const sim::pad &pad) {
    std::vector<std::uint8_t> ids;
    for (const sim::sent_report &report : pad.sent()) {
        if (report.how == sim::sent_report::kind::feature && !report.bytes.empty()) {
            ids.push_back(report.bytes[0]);
        }
    }
    return ids;
}

// An extended-coordinate report (id 2) with the pen down or up, outside every region.
inline std::vector<std::uint8_t> pen_report(bool down, std::uint16_t x, std::uint16_t y) {
    return {2,
            static_cast<std::uint8_t>(down ? 1 : 0),
            static_cast<std::uint8_t>(x & 0xFF),
            static_cast<std::uint8_t>(x >> 8),
            static_cast<std::uint8_t>(y & 0xFF),
            static_cast<std::uint8_t>(y >> 8),
            0};
}

// Waits until the read thread has taken every waiting report of the pad.
inline bool all_input_taken(const sim::pad &pad) {
    return test::eventually([&] { return !platform::event_is_set(pad.input_ready()); });
}

class Session : public testing::Test {
  protected:
    void SetUp() override { start_module(); }
};

}  // namespace host_test
