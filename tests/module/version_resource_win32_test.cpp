// The shipped Windows files carry a version resource that tells Windows, installers and support
// tools which product and version they are, read back as they read it.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct shipped_file {
    const char *path;
    DWORD file_type;
};

// A string of the resource's US English, Unicode block; none when it is absent.
std::string version_string(const std::vector<char> &info, const char *name) {
    const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
    char *value = nullptr;
    UINT length = 0;
    if (VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void **>(&value), &length) ==
            FALSE ||
        value == nullptr || length == 0) {
        return {};
    }
    return std::string(value);
}

std::string file_name(const std::string &path) {
    return path.substr(path.find_last_of("\\/") + 1);
}

TEST(VersionResource, EveryShippedFileNamesItsVersionProductAndOriginalName) {
    const shipped_file files[] = {{KELVANE_MODULE_PATH, VFT_DLL},
                                  {KELVANE_SIMULATED_MODULE_PATH, VFT_DLL},
                                  {KELVANE_ZEVA_PATH, VFT_APP},
                                  {KELVANE_ADDIN_PATH, VFT_DLL}};
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    ASSERT_EQ(std::sscanf(KELVANE_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
    for (const shipped_file &f : files) {
        SCOPED_TRACE(f.path);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(f.path, &ignored);
        ASSERT_GT(size, 0U) << "no version resource: " << GetLastError();
        std::vector<char> info(size);
        ASSERT_NE(GetFileVersionInfoA(f.path, 0, size, info.data()), FALSE) << GetLastError();

        VS_FIXEDFILEINFO *fixed = nullptr;
        UINT length = 0;
        ASSERT_NE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length),
                  FALSE);
        ASSERT_NE(fixed, nullptr);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDU);
        EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
        EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
        EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
        EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
        EXPECT_EQ(fixed->dwFileType, f.file_type);

        EXPECT_EQ(version_string(info, "FileVersion"), KELVANE_VERSION);
        EXPECT_EQ(version_string(info, "ProductVersion"), KELVANE_VERSION);
        EXPECT_EQ(version_string(info, "ProductName"), "Kelvane signature-pad access module");
        EXPECT_EQ(version_string(info, "OriginalFilename"), file_name(f.path));
        EXPECT_FALSE(version_string(info, "FileDescription").empty());
    }
}

}  // namespace
