// The shipped add-in's file as Remote Desktop Connection and regsvr32 see it: the entry point and
// the registration functions exported under their undecorated names and nothing else, only the
// system's own DLLs imported, an entry that takes its argument off the stack itself (stdcall) on
// x86, and one that refuses an entry table it cannot use.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/pe_tables.h"

#ifndef _stdcall
#define _stdcall __stdcall
#endif
#include <cchannel.h>

namespace {

const std::set<std::string> system_dlls = {
    "advapi32.dll", "bcrypt.dll", "gdi32.dll", "gdiplus.dll",  "hid.dll",    "kernel32.dll",
    "msvcrt.dll",   "ntdll.dll",  "ole32.dll", "setupapi.dll", "user32.dll", "wtsapi32.dll",
};

TEST(AddinFile, ExportsTheEntryAndTheRegistrationOnlyAndImportsOnlySystemDlls) {
    const test::pe_tables tables = test::read_pe_tables(KELVANE_ADDIN_PATH);
    std::vector<std::string> exports = tables.exports;
    std::sort(exports.begin(), exports.end());
    EXPECT_EQ(exports, (std::vector<std::string>{"DllInstall", "DllRegisterServer",
                                                 "DllUnregisterServer", "VirtualChannelEntry"}));
    ASSERT_FALSE(tables.imports.empty());
    for (const std::string &name : tables.imports) {
        EXPECT_EQ(system_dlls.count(name), 1U) << "imports " << name;
    }
}

// How far the stack pointer moved over a call of the entry with one argument: 0 when the entry
// took its argument off itself, as stdcall does; on x86-64 there is one convention only.
std::intptr_t stack_moved_by_entry(void *entry, void *argument) {
#if defined(__i386__)
    std::intptr_t moved = 0;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %[argument]\n\t"
        "call *%[entry]\n\t"
        "movl %%esp, %%eax\n\t"
        "subl %%esi, %%eax\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(moved)
        : [entry] "r"(entry), [argument] "r"(argument)
        : "ecx", "edx", "esi", "memory", "cc");
    return moved;
#else
    reinterpret_cast<PVIRTUALCHANNELENTRY>(entry)(static_cast<PCHANNEL_ENTRY_POINTS>(argument));
    return 0;
#endif
}

TEST(AddinFile, TheEntryTakesItsArgumentAsTheClientPassesItAndRefusesAnUnusableTable) {
    HMODULE addin = LoadLibraryA(KELVANE_ADDIN_PATH);
    ASSERT_NE(addin, nullptr) << GetLastError();
    void *const entry = reinterpret_cast<void *>(GetProcAddress(addin, "VirtualChannelEntry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(stack_moved_by_entry(entry, nullptr), 0);

    const auto call = reinterpret_cast<PVIRTUALCHANNELENTRY>(entry);
    EXPECT_EQ(call(nullptr), FALSE);
    CHANNEL_ENTRY_POINTS too_small{};
    too_small.cbSize = sizeof too_small - 1;
    EXPECT_EQ(call(&too_small), FALSE);
    CHANNEL_ENTRY_POINTS without_functions{};
    without_functions.cbSize = sizeof without_functions;
    EXPECT_EQ(call(&without_functions), FALSE);
}

}  // namespace
