#pragma once

// A pad on a real kernel's HID stack for the tests of the Windows backends: a virtual HID device
// that this program makes on /dev/uhid through Wine's file calls (sim/uhid_pad.h), served by the
// simulated firmware, which Wine's HID stack (its udev bus, with its SDL bus off) then lists like
// a pad on USB. Where there is no such device (Windows itself, or Wine on a kernel without uhid)
// the tests that need one skip, unless KELVANE_REQUIRE_UHID=1 (the test command's virtual
// machine), where they fail instead.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/hid.h"
#include "platform/win32/native.h"
#include "platform/win32/win32.h"
#include "sim/pad.h"
#include "sim/uhid_pad.h"
#include "support/wait.h"

namespace virtual_pad {

inline bool required() {
    const char *required = std::getenv("KELVANE_REQUIRE_UHID");
    return required != nullptr && std::strcmp(required, "1") == 0;
}

// Whether this program can make a virtual pad; the system's error code when it cannot.
inline std::optional<DWORD> cannot_make() {
    if (sim::open_uhid_device() != nullptr) {
        return std::nullopt;
    }
    return GetLastError();
}

#define SKIP_WITHOUT_UHID()                                                                 \
    do {                                                                                    \
        if (const std::optional<DWORD> uhid_error = virtual_pad::cannot_make()) {           \
            if (virtual_pad::required()) {                                                  \
                FAIL() << "/dev/uhid cannot be opened through Wine: error " << *uhid_error; \
            }                                                                               \
            GTEST_SKIP() << "no /dev/uhid through Wine here (error " << *uhid_error << ")"; \
        }                                                                                   \
    } while (false)

inline std::string lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The paths of the HID interfaces present now, through the backend.
inline std::vector<std::string> listed_paths() {
    platform::hid::backend &hid = platform::win32_backend::hid_library();
    std::vector<std::string> paths;
    const std::unique_ptr<platform::hid::interface_set> set = hid.open_interface_set();
    for (unsigned i = 0;
         set != nullptr && hid.take_interface(*set, i) == platform::hid::take_result::taken; ++i) {
        if (std::optional<std::string> path = hid.interface_path(*set, i)) {
            paths.push_back(std::move(*path));
        }
    }
    return paths;
}

// Whether the path is that of the pad: Wine puts the device's serial number, the pad's uniq
// string, into the instance part of the path ("...#0&UNIQ&0&0#{...}").
inline bool names(const std::string &path, const sim::uhid_pad &pad) {
    return lower(path).find("&" + lower(pad.uniq()) + "&") != std::string::npos;
}

// The listing is asked five times a second: each look costs Wine's server and SetupAPI more than a
// glance, time that Wine's HID stack, busy with the pad, would miss on a slow machine.
inline constexpr std::chrono::milliseconds listing_interval{200};
// Wine lists a pad about 2 s after the kernel made it, through udev; in an emulated machine that
// other work shares, it may take several times as long.
inline constexpr std::chrono::milliseconds listing_limit{30000};

// Where the kernel put the pad, for a failure's message: its hidraw node, found by its uniq
// string through Wine's drive Z: (the Linux root), or what is not there.
inline std::string kernel_node(const sim::uhid_pad &pad) {
    const std::string classes = "Z:\\sys\\class\\hidraw\\";
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA((classes + "hidraw*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return "no hidraw node at all";
    }
    std::string node = "no hidraw node with uniq " + pad.uniq();
    do {
        const std::string name = found.cFileName;
        std::FILE *uevent = std::fopen((classes + name + "\\device\\uevent").c_str(), "r");
        if (uevent == nullptr) {
            continue;
        }
        char line[256];
        while (std::fgets(line, sizeof line, uevent) != nullptr) {
            if (std::string(line) == "HID_UNIQ=" + pad.uniq() + "\n") {
                node = "the kernel's node /dev/" + name;
            }
        }
        std::fclose(uevent);
    } while (FindNextFileA(search, &found) != FALSE);
    FindClose(search);
    return node;
}

// A failure's message for a pad that Wine does not list.
inline std::string unlisted(const sim::uhid_pad &pad) {
    return "Wine does not list the virtual pad (" + kernel_node(pad) + ")";
}

// The pad's path once Wine lists it and it opens (the listing may show an arriving device a moment
// before its path leads anywhere); empty after the limit.
inline std::string path_of(const sim::uhid_pad &pad) {
    std::string found;
    test::eventually(
        [&] {
            for (const std::string &path : listed_paths()) {
                if (names(path, pad) &&
                    platform::win32_backend::hid_library().open(path) != nullptr) {
                    found = path;
                }
            }
            return !found.empty();
        },
        listing_limit, listing_interval);
    return found;
}

// Whether the listing drops the pad's path within the limit.
inline bool leaves_listing(const sim::uhid_pad &pad) {
    return test::eventually(
        [&] {
            for (const std::string &path : listed_paths()) {
                if (names(path, pad)) {
                    return false;
                }
            }
            return true;
        },
        listing_limit, listing_interval);
}

// Unplugs the pad and waits until Wine has let it go, so that the next test's pad does not arrive
// while Wine's HID stack still takes this one down.
inline void unplug(sim::uhid_pad &pad) {
    pad.destroy();
    EXPECT_TRUE(leaves_listing(pad)) << "Wine still lists the unplugged pad";
}

}  // namespace virtual_pad
