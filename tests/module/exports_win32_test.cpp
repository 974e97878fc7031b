// The built module DLL as a host sees it: loaded by name, exporting the ZEVA_ functions and
// nothing else, undecorated, and importing nothing but the system's own DLLs.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "module/host_interface.h"
#include "support/pe_tables.h"

namespace {

using test::exported_functions;
using test::pe_tables;

// The DLLs of the system that the module may call: no network or certificate store, which only
// a cryptography library of its own would bring.
const std::set<std::string> system_dlls = {
    "bcrypt.dll", "gdi32.dll", "gdiplus.dll",  "hid.dll",    "kernel32.dll", "msvcrt.dll",
    "ntdll.dll",  "ole32.dll", "setupapi.dll", "user32.dll", "wtsapi32.dll",
};

TEST(ModuleFile, EveryExportResolves) {
    HMODULE module = LoadLibraryA(KELVANE_MODULE_PATH);
    ASSERT_NE(module, nullptr) << GetLastError();
    for (const char *name : exported_functions) {
        EXPECT_NE(reinterpret_cast<void *>(GetProcAddress(module, name)), nullptr) << name;
    }
    EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(module, "kelvane_enumerate_devices")),
              nullptr);
}

// The file a host loads by name exports the ZEVA_ functions, undecorated, and nothing else, and
// needs no DLL beside it but the system's (the runtimes are linked in).
TEST(ModuleFile, ExportsNothingButTheHostInterfaceAndImportsOnlySystemDlls) {
    const std::string path = KELVANE_MODULE_PATH;
    EXPECT_EQ(path.substr(path.find_last_of("\\/") + 1), KELVANE_MODULE_FILE);
    const pe_tables tables = test::read_pe_tables(KELVANE_MODULE_PATH);
    std::vector<std::string> expected(std::begin(exported_functions), std::end(exported_functions));
    std::vector<std::string> exports = tables.exports;
    std::sort(expected.begin(), expected.end());
    std::sort(exports.begin(), exports.end());
    EXPECT_EQ(exports, expected);
    ASSERT_FALSE(tables.imports.empty());
    for (const std::string &name : tables.imports) {
        EXPECT_EQ(system_dlls.count(name), 1U) << "imports " << name;
    }
}

}  // namespace
