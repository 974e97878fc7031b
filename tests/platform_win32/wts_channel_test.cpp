// The RDP channel backend of Windows on Wine's own wtsapi32, whose channel and session calls
// fail as they do outside a remote session: the open and the session's state fail cleanly.

#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include "platform/win32/native.h"
#include "win32_test.h"

namespace {

platform::channel::rdp_backend &wts() {
    return platform::win32_backend::wts_channel();
}

TEST(WtsChannel, TheOpenFailsOutsideARemoteSessionAndLeavesNothingOpen) {
    (void)wts().open("KLVANVC");  // warm: the first call may load more of the system
    const int before = win32_test::open_handle_count();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(wts().open("KLVANVC"), nullptr);
    }
    EXPECT_TRUE(win32_test::handles_back_to(before));
}

TEST(WtsChannel, TheConnectionStateIsNoneWhenTheSessionCannotBeAsked) {
    EXPECT_FALSE(wts().connection_state());
    EXPECT_FALSE(wts().connection_state());  // asked again, the same
}

}  // namespace
