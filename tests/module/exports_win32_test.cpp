// The built module DLL as a host sees it: loaded by name, exporting the ZEVA_ functions and
// nothing else, undecorated, and importing nothing but the system's own DLLs.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "module/host_interface.h"

namespace {

using test::exported_functions;

// The DLLs of the system that the module may call: no network or certificate store, which only
// a cryptography library of its own would bring.
const std::set<std::string> system_dlls = {
    "bcrypt.dll", "gdi32.dll", "gdiplus.dll",  "hid.dll",    "kernel32.dll", "msvcrt.dll",
    "ntdll.dll",  "ole32.dll", "setupapi.dll", "user32.dll", "wtsapi32.dll",
};

// The export and import names of a PE file, read from the file itself.
struct pe_tables {
    std::vector<std::string> exports;
    std::vector<std::string> imports;
};

pe_tables read_tables(const char *path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    pe_tables tables;
    auto at = [&](std::size_t offset, auto &out) {
        if (offset + sizeof out > bytes.size()) {
            throw std::runtime_error("past the end of the file");
        }
        std::memcpy(&out, bytes.data() + offset, sizeof out);
    };
    IMAGE_DOS_HEADER dos{};
    at(0, dos);
    IMAGE_NT_HEADERS nt{};
    at(static_cast<std::size_t>(dos.e_lfanew), nt);
    EXPECT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
    const std::size_t sections_at = static_cast<std::size_t>(dos.e_lfanew) +
                                    offsetof(IMAGE_NT_HEADERS, OptionalHeader) +
                                    nt.FileHeader.SizeOfOptionalHeader;
    std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        at(sections_at + i * sizeof(IMAGE_SECTION_HEADER), sections[i]);
    }
    auto file_offset = [&](DWORD rva) -> std::size_t {
        for (const IMAGE_SECTION_HEADER &s : sections) {
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.Misc.VirtualSize) {
                return rva - s.VirtualAddress + s.PointerToRawData;
            }
        }
        throw std::runtime_error("an address outside every section");
    };
    auto text_at = [&](DWORD rva) { return std::string(bytes.data() + file_offset(rva)); };

    const IMAGE_DATA_DIRECTORY exports =
        nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (exports.Size != 0) {
        IMAGE_EXPORT_DIRECTORY directory{};
        at(file_offset(exports.VirtualAddress), directory);
        for (DWORD i = 0; i < directory.NumberOfNames; ++i) {
            DWORD name = 0;
            at(file_offset(directory.AddressOfNames) + i * sizeof name, name);
            tables.exports.push_back(text_at(name));
        }
    }
    const IMAGE_DATA_DIRECTORY imports =
        nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (std::size_t offset = imports.Size != 0 ? file_offset(imports.VirtualAddress) : 0;
         imports.Size != 0; offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR descriptor{};
        at(offset, descriptor);
        if (descriptor.Name == 0) {
            break;
        }
        std::string name = text_at(descriptor.Name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        tables.imports.push_back(name);
    }
    return tables;
}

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
    const pe_tables tables = read_tables(KELVANE_MODULE_PATH);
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
