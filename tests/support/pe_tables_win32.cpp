#include "support/pe_tables.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test {

pe_tables read_pe_tables(const char *path) {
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

}  // namespace test
