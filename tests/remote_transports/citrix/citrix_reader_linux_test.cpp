// The Citrix reader on Linux over the stand-in WFAPI library: it waits in one library read for as
// long as the channel is idle, and a stop ends that read by closing the channel from another
// thread; with a library whose close leaves a pending read alone, the stop ends at the read's own
// time limit.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "citrix/citrix_fixture.h"
#include "device/last_error.h"
#include "device/transports.h"
#include "doubles/host_driver.h"
#include "doubles/remote_doubles.h"
#include "platform/backends.h"
#include "platform/linux/native.h"
#include "remote/citrix_transport.h"
#include "sim/hid_backend.h"
#include "sim/notices_backend.h"
#include "support/wait.h"
#include "zeva.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The module's own limit of one library read.
constexpr std::uint32_t fallback_slice_ms = 10000;

class CitrixReader : public citrix_test::citrix_fixture {
  protected:
    // Connects and waits until the listing at the start is over and the reader waits in the
    // library's read.
    void connect_idle() {
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_OK);
        ASSERT_EQ(kelvane_transport_enabled(&citrix_transport()), 1) << last_error_text();
        ASSERT_EQ(test::device_list().size(), 2U);
        ASSERT_TRUE(client.wait_pending_reads(1, 5s));
    }
};

// How long the transport's disconnect took; none when it had not returned within the limit (its
// thread is then left to the end of the process).
std::optional<steady::duration> timed_disconnect(std::chrono::milliseconds limit) {
    auto done = std::make_shared<test::signal_counter>();
    const steady::time_point begun = steady::now();
    auto took = std::make_shared<steady::duration>();
    std::thread stopping([done, took, begun] {
        citrix_disconnect();
        *took = steady::now() - begun;
        done->notify();
    });
    if (!done->wait_for(1, limit)) {
        stopping.detach();
        return std::nullopt;
    }
    stopping.join();
    return *took;
}

TEST_F(CitrixReader, IdleChannelMakesNoLibraryReadThatEndsEmpty) {
    connect_idle();
    const std::uint32_t begun = client.reads();
    // Every read but the pending one has ended; a second of idleness ends none.
    EXPECT_FALSE(client.wait_reads_ended(begun, 1000ms));
    EXPECT_EQ(client.reads(), begun);
    EXPECT_EQ(client.reads_nothing(), 0U);
    EXPECT_EQ(test::device_list().size(), 2U);  // the channel still serves
}

struct stop_case {
    const char *name;
    bool library_honours_close;
    std::uint32_t read_slice_ms;
    std::chrono::milliseconds stop_within;
    std::uint32_t reads_ended_by_close;
    std::uint32_t reads_ended_empty;  // by their time limit
};

class CitrixReaderStop : public CitrixReader, public testing::WithParamInterface<stop_case> {};

TEST_P(CitrixReaderStop, DisconnectEndsThePendingReadAndNeverTouchesTheClosedChannel) {
    const stop_case c = GetParam();
    platform::linux_backend::set_wfapi_read_slice_ms(c.read_slice_ms);
    client.honour_close(c.library_honours_close);
    connect_idle();
    kelvane_set_last_error("before the stop");

    const std::optional<steady::duration> took = timed_disconnect(c.stop_within);
    ASSERT_TRUE(took) << "the disconnect did not return within " << c.stop_within.count() << " ms";
    EXPECT_EQ(client.reads_ended_by_close(), c.reads_ended_by_close);
    EXPECT_EQ(client.reads_nothing(), c.reads_ended_empty);
    // No read after the close, nor a second close when the stream went.
    EXPECT_EQ(client.reads_after_close(), 0U);
    EXPECT_EQ(client.calls_after_close(), 0U);
    EXPECT_EQ(client.open_channels(), 0U);
    EXPECT_STREQ(last_error_text(), "before the stop");  // a stop is no failure of the channel
}

INSTANTIATE_TEST_SUITE_P(Library, CitrixReaderStop,
                         testing::Values(
                             // Well within the read's own limit: the close ended it.
                             stop_case{"HonouringClose", true, fallback_slice_ms, 2000ms, 1, 0},
                             // The read's limit, shortened here, bounds the stop.
                             stop_case{"IgnoringClose", false, 300, 3000ms, 0, 1}),
                         [](const testing::TestParamInfo<stop_case> &case_info) {
                             return case_info.param.name;
                         });

}  // namespace
