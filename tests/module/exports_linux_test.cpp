// The built module file as a host sees it: loaded by name, exporting the ZEVA_ functions and
// nothing else, its thread-local storage in static TLS.

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "module/host_interface.h"

namespace {

using test::exported_functions;

std::vector<char> read_bytes(const char *path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(file)), {});
}

// The module file's bytes, and its ELF header and section headers read from them.
struct elf_file {
    std::vector<char> bytes;
    Elf64_Ehdr header{};

    explicit elf_file(const char *path) : bytes(read_bytes(path)) {
        if (bytes.size() < sizeof header) {
            ADD_FAILURE() << "not an ELF file: " << path;
            return;
        }
        std::memcpy(&header, bytes.data(), sizeof header);
    }
    template <typename T>
    T at(std::size_t offset) const {
        T value{};
        if (offset + sizeof value <= bytes.size()) {
            std::memcpy(&value, bytes.data() + offset, sizeof value);
        }
        return value;
    }
    Elf64_Shdr section(std::size_t index) const {
        return at<Elf64_Shdr>(header.e_shoff + index * header.e_shentsize);
    }
    Elf64_Phdr segment(std::size_t index) const {
        return at<Elf64_Phdr>(header.e_phoff + index * header.e_phentsize);
    }
};

// Names of the symbols the file defines in its dynamic symbol table.
std::vector<std::string> defined_dynamic_symbols(const char *path) {
    const elf_file elf(path);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < elf.header.e_shnum; ++i) {
        const Elf64_Shdr symbols = elf.section(i);
        if (symbols.sh_type != SHT_DYNSYM) {
            continue;
        }
        const Elf64_Shdr strings = elf.section(symbols.sh_link);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols.sh_size;
             offset += sizeof(Elf64_Sym)) {
            const auto symbol = elf.at<Elf64_Sym>(symbols.sh_offset + offset);
            const int binding = ELF64_ST_BIND(symbol.st_info);
            if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK)) {
                names.emplace_back(elf.bytes.data() + strings.sh_offset + symbol.st_name);
            }
        }
    }
    return names;
}

TEST(ModuleFile, EveryExportResolves) {
    void *module = dlopen(KELVANE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    for (const char *name : exported_functions) {
        EXPECT_NE(dlsym(module, name), nullptr) << name;
    }
    EXPECT_EQ(dlsym(module, "kelvane_enumerate_devices"), nullptr);
}

// The file a host loads by name (no lib prefix) exports the ZEVA_ functions and nothing else.
TEST(ModuleFile, ExportsNothingButTheHostInterface) {
    const std::string path = KELVANE_MODULE_PATH;
    EXPECT_EQ(path.substr(path.find_last_of('/') + 1),
              "vantoro_kelvane_tavelio_access_module64.so");
    const std::vector<std::string> names = defined_dynamic_symbols(KELVANE_MODULE_PATH);
    EXPECT_EQ(names.size(), std::size(exported_functions));
    for (const std::string &name : names) {
        EXPECT_EQ(name.rfind("ZEVA_", 0), 0U) << "internal symbol visible: " << name;
    }
}

// A host that loads the module on a running thread and calls from threads started after: glibc
// places the TLS of a module marked DF_STATIC_TLS in static TLS at the load, so no thread's first
// touch allocates it (dynamic TLS is allocated then, and the process ends when it cannot be). The
// room glibc keeps for that is about 1.5 KiB for every such library of a process together, so
// the segment stays small. The C++ run-time is linked in: libstdc++.so's TLS would be dynamic.
TEST(ModuleFile, KeepsASmallThreadLocalSegmentInStaticTlsAndNoCppRuntimeBeside) {
    const elf_file elf(KELVANE_MODULE_PATH);
    std::uint64_t tls_size = 0;
    for (std::size_t i = 0; i < elf.header.e_phnum; ++i) {
        const Elf64_Phdr segment = elf.segment(i);
        if (segment.p_type == PT_TLS) {
            tls_size = segment.p_memsz;
        }
    }
    EXPECT_LE(tls_size, 128U);
    std::uint64_t flags = 0;
    std::vector<std::string> needed;
    for (std::size_t i = 0; i < elf.header.e_shnum; ++i) {
        const Elf64_Shdr dynamic = elf.section(i);
        if (dynamic.sh_type != SHT_DYNAMIC) {
            continue;
        }
        const Elf64_Shdr strings = elf.section(dynamic.sh_link);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Dyn) <= dynamic.sh_size;
             offset += sizeof(Elf64_Dyn)) {
            const auto entry = elf.at<Elf64_Dyn>(dynamic.sh_offset + offset);
            if (entry.d_tag == DT_FLAGS) {
                flags = entry.d_un.d_val;
            } else if (entry.d_tag == DT_NEEDED) {
                needed.emplace_back(elf.bytes.data() + strings.sh_offset + entry.d_un.d_val);
            }
        }
    }
    EXPECT_NE(flags & DF_STATIC_TLS, 0U);
    ASSERT_FALSE(needed.empty());
    for (const std::string &name : needed) {
        EXPECT_EQ(name.find("libstdc++"), std::string::npos) << name;
    }
}

}  // namespace
