// Several sessions at once, each with its own read thread, and sessions ended while their events
// flow.

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "session_fixture.h"

namespace host_test {
namespace {

using ConcurrentSessions = Session;

std::vector<std::pair<std::uint16_t, std::uint16_t>> stroke_of(unsigned points, unsigned seed) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> stroke;
    for (unsigned i = 0; i < points; ++i) {
        stroke.emplace_back(static_cast<std::uint16_t>(100 * seed + i),
                            static_cast<std::uint16_t>(10 * i));
    }
    return stroke;
}

TEST_F(ConcurrentSessions, DeliverUniqueConsecutiveEventNumbers) {
    constexpr unsigned pads = 4;
    std::array<std::shared_ptr<sim::pad>, pads> pad;
    std::array<zeva_session *, pads> session{};
    for (unsigned i = 0; i < pads; ++i) {
        pad[i] = plug_pad("/dev/hidraw" + std::to_string(i));
        ASSERT_EQ(ZEVA_CreateSession(("/dev/hidraw" + std::to_string(i)).c_str(), &session[i]),
                  ZEVA_OK);
        record_callbacks(session[i]);
        ASSERT_EQ(ZEVA_Open(session[i]), ZEVA_OK);
    }
    std::vector<std::thread> signers;
    for (unsigned i = 0; i < pads; ++i) {
        signers.emplace_back([&, i] {
            for (unsigned s = 0; s < 20; ++s) {
                pad[i]->send_stroke(stroke_of(10, i));
            }
            pad[i]->send_button_tap(4);
        });
    }
    for (std::thread &t : signers) {
        t.join();
    }
    ASSERT_TRUE(events().button_calls.wait_for(pads));
    for (unsigned i = 0; i < pads; ++i) {
        EXPECT_EQ(ZEVA_FreeSession(session[i]), ZEVA_OK);
    }

    std::vector<pen_event> pens = events().pen_events();
    // Every report gives one call, and a pen going down one more.
    ASSERT_GE(pens.size(), pads * 20 * 11U);
    std::vector<std::uint32_t> numbers;
    for (const pen_event &e : pens) {
        numbers.push_back(e.number);
    }
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i], numbers[0] + i) << "event numbers are unique and consecutive";
    }
    EXPECT_EQ(hid().open_handles(), 0);
}

TEST_F(ConcurrentSessions, EachEndedFromItsOwnButtonAtOnce) {
    // The built-in regions 2, 3 and 4 are buttons: pad i taps region i + 2.
    constexpr unsigned pads = 3;
    std::array<std::shared_ptr<sim::pad>, pads> pad;
    std::array<std::atomic<zeva_session *>, pads> session{};
    for (unsigned i = 0; i < pads; ++i) {
        pad[i] = plug_pad("/dev/hidraw" + std::to_string(i));
        zeva_session *s = nullptr;
        ASSERT_EQ(ZEVA_CreateSession(("/dev/hidraw" + std::to_string(i)).c_str(), &s), ZEVA_OK);
        session[i] = s;
        record_callbacks(s);
        ASSERT_EQ(ZEVA_Open(s), ZEVA_OK);
    }
    events().on_button = [&](const button_event &e) {
        zeva_session *const s = session[static_cast<unsigned>(e.region) - 2].exchange(nullptr);
        if (s != nullptr) {
            EXPECT_EQ(ZEVA_FreeSession(s), ZEVA_OK);
        }
    };
    std::vector<std::thread> signers;
    for (unsigned i = 0; i < pads; ++i) {
        signers.emplace_back([&, i] {
            pad[i]->send_stroke(stroke_of(30, i));
            pad[i]->send_button_tap(static_cast<std::uint8_t>(i + 2));
            pad[i]->send_stroke(stroke_of(30, i));  // after the end: never read
        });
    }
    for (std::thread &t : signers) {
        t.join();
    }
    ASSERT_TRUE(test::eventually([] { return hid().open_handles() == 0; }));
    for (unsigned i = 0; i < pads; ++i) {
        EXPECT_FALSE(pad[i]->in_session());
    }
}

TEST_F(ConcurrentSessions, DeliveryCanBeSwitchedAndTheSessionEndedWhileReportsFlow) {
    const auto pad = plug_pad("/dev/hidraw0");
    zeva_session *session = nullptr;
    ASSERT_EQ(ZEVA_CreateSession(nullptr, &session), ZEVA_OK);
    record_callbacks(session);
    std::atomic<bool> signing{true};
    const auto sign = [&] {
        for (unsigned s = 0; s < 200 && signing; ++s) {
            pad->send_stroke(stroke_of(5, s));
        }
    };
    std::thread signer(sign);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(ZEVA_Open(session), ZEVA_OK);
        ASSERT_EQ(ZEVA_Close(session), ZEVA_OK);
    }
    signer.join();
    ASSERT_EQ(ZEVA_Open(session), ZEVA_OK);
    pad->send_button_tap(4);
    ASSERT_TRUE(events().button_calls.wait_for(1));

    // Ended from the host while the pad still sends.
    std::thread second_signer(sign);
    EXPECT_EQ(ZEVA_FreeSession(session), ZEVA_OK);
    signing = false;
    second_signer.join();
    EXPECT_EQ(hid().open_handles(), 0);
}

}  // namespace
}  // namespace host_test
