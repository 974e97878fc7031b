// The module is pinned once its backends have been asked for (pin_probe/pin_probe.cpp stands in
// for it): its threads run until the process ends, so no FreeLibrary may unload it under them.

#include "platform/win32/win32.h"

#include <gtest/gtest.h>

namespace {

using ask_fn = int (*)();

TEST(ModulePin, AModuleGoesWithItsLastFreeLibraryUntilItsBackendsAreAskedForAndStaysAfterwards) {
    HMODULE probe = LoadLibraryA("pin_probe.dll");
    ASSERT_NE(probe, nullptr) << GetLastError();
    ASSERT_TRUE(FreeLibrary(probe));
    EXPECT_EQ(GetModuleHandleA("pin_probe.dll"), nullptr);

    probe = LoadLibraryA("pin_probe.dll");
    ASSERT_NE(probe, nullptr) << GetLastError();
    const auto ask =
        platform::win32_backend::entry_point<ask_fn>(probe, "pin_probe_ask_for_backends");
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask(), 1);
    ASSERT_TRUE(FreeLibrary(probe));
    (void)FreeLibrary(probe);  // nor does one too many
    EXPECT_EQ(GetModuleHandleA("pin_probe.dll"), probe);
}

}  // namespace
