// rdc-installer-check.exe: the add-in's installer of this program's width installed and removed
// again as a user does, silently (tools/windows-msi.sh runs it under Wine for each width):
//
//   rdc-installer-check INSTALLER.msi SHIPPED.dll [NEWER.msi]
//
// msiexec /i must put a copy of SHIPPED.dll in the product's folder under Program Files (the one
// of this program's width), loadable and exporting the add-in's entry, and register that path for
// Remote Desktop Connection for every user in this width's registry view, the current user's
// registration untouched. NEWER.msi, the same add-in at a later version, must then install over
// it as an upgrade: the same file and registration, the older version gone. msiexec /x must then
// take the file and the folders it made away, and leave the client's registry as it was found.
// Once an install has started, the removal runs whatever failed. It holds the machine's
// registration lock throughout, as the registration tests do, so that they never see the
// installer's key. Ends with 0 when all held, 1 otherwise, 2 on a usage error.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <msi.h>
#include <msiquery.h>
#include <shlobj.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "stand_in/registered_addin.h"

namespace {

constexpr DWORD msiexec_limit_ms = 120000;
constexpr const char *product_folder = "\\Kelvane";
constexpr const char *install_folder = "\\Kelvane\\Remote Desktop add-in";
constexpr const char *addin_name = "\\klvanvc-client.dll";

std::vector<std::string> failures;

void fail(const std::string &what) {
    failures.push_back(what);
    std::printf("FAILED: %s\n", what.c_str());
    std::fflush(stdout);
}

// Program Files of this program's width (the 32-bit one for an x86 program on 64-bit Windows).
std::string program_files() {
    PWSTR path = nullptr;
    std::string result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path))) {
        for (const wchar_t *c = path; *c != L'\0'; ++c) {
            result += static_cast<char>(*c);  // the folder's name is ASCII
        }
    }
    CoTaskMemFree(path);
    return result;
}

bool exists(const std::string &path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> contents(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool same_path(const std::string &a, const std::string &b) {
    return lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

// The product code that the installer's Property table holds; empty when it cannot be read.
std::string product_code(const std::string &msi) {
    MSIHANDLE database = 0;
    MSIHANDLE view = 0;
    MSIHANDLE record = 0;
    std::string code;
    if (MsiOpenDatabaseA(msi.c_str(), MSIDBOPEN_READONLY, &database) == ERROR_SUCCESS &&
        MsiDatabaseOpenViewA(database,
                             "SELECT `Value` FROM `Property` WHERE `Property` = 'ProductCode'",
                             &view) == ERROR_SUCCESS &&
        MsiViewExecute(view, 0) == ERROR_SUCCESS && MsiViewFetch(view, &record) == ERROR_SUCCESS) {
        char value[64] = {};
        DWORD size = sizeof value;
        if (MsiRecordGetStringA(record, 1, value, &size) == ERROR_SUCCESS) {
            code = value;
        }
    }
    for (const MSIHANDLE handle : {record, view, database}) {
        if (handle != 0) {
            MsiCloseHandle(handle);
        }
    }
    return code;
}

int msiexec(const char *action, const std::string &msi) {
    return rdc::run_program("msiexec.exe " + std::string(action) + " \"" + msi + "\" /qn",
                            msiexec_limit_ms);
}

// What the install left: the file, its registration, the file's loading as the client loads it.
void check_installed(const std::string &dll, const std::string &shipped,
                     const std::optional<std::string> &user_registration) {
    if (contents(dll) != contents(shipped)) {
        fail(dll + " is missing or is not a copy of " + shipped);
    }
    const std::optional<std::string> named = rdc::registered_addin(HKEY_LOCAL_MACHINE);
    if (!named) {
        fail("no registration for every user (HKEY_LOCAL_MACHINE) in this width's view");
    } else if (!same_path(*named, dll)) {
        fail("the registration for every user names " + *named + ", not " + dll);
    }
    if (rdc::registered_addin(HKEY_CURRENT_USER) != user_registration) {
        fail("the install changed the current user's registration");
    }
    const HMODULE module = LoadLibraryA(dll.c_str());
    if (module == nullptr) {
        fail("the installed " + dll + " did not load: error " + std::to_string(GetLastError()));
    } else {
        if (GetProcAddress(module, "VirtualChannelEntry") == nullptr) {
            fail("the installed " + dll + " exports no VirtualChannelEntry");
        }
        FreeLibrary(module);  // loaded, it could not be removed on Windows
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        std::fputs("usage: rdc-installer-check INSTALLER.msi SHIPPED.dll [NEWER.msi]\n", stderr);
        return 2;
    }
    const std::string msi = rdc::full_path(argv[1]);
    const std::string shipped = rdc::full_path(argv[2]);
    const std::string newer = argc == 4 ? rdc::full_path(argv[3]) : std::string();
    const std::string files = program_files();
    if (files.empty()) {
        fail("Program Files was not found");
        return 1;
    }
    const std::string folder = files + install_folder;
    const std::string dll = folder + addin_name;

    const rdc::registration_lock lock;
    if (!lock.held()) {
        fail("the registration lock was not had within two minutes");
        return 1;
    }
    const bool product_folder_was_there = exists(files + product_folder);
    const std::string before = rdc::client_registry();
    if (rdc::registered_addin(HKEY_LOCAL_MACHINE) || exists(folder)) {
        fail("the add-in is installed already:\n" + before);
        return 1;
    }
    const std::optional<std::string> user_registration = rdc::registered_addin(HKEY_CURRENT_USER);

    const int installed = msiexec("/i", msi);
    std::string installed_last = msi;  // the version to remove in the end
    if (installed != 0) {
        fail("msiexec /i " + msi + " ended with status " + std::to_string(installed));
    } else {
        check_installed(dll, shipped, user_registration);
        if (!newer.empty()) {
            const int upgraded = msiexec("/i", newer);
            if (upgraded != 0) {
                fail("msiexec /i " + newer + " (the upgrade) ended with status " +
                     std::to_string(upgraded));
            } else {
                installed_last = newer;
                check_installed(dll, shipped, user_registration);
                const std::string older = product_code(msi);
                if (older.empty()) {
                    fail("no product code in " + msi);
                } else if (MsiQueryProductStateA(older.c_str()) != INSTALLSTATE_UNKNOWN) {
                    fail("the upgrade left the older version " + older + " installed");
                    msiexec("/x", msi);
                }
            }
        }
    }
    const int removed = msiexec("/x", installed_last);
    if (!newer.empty() && installed_last != newer) {
        msiexec("/x", newer);  // what a failed upgrade may have left
    }
    const std::string after = rdc::client_registry();
    // After a failed install there may well be nothing to remove.
    if (removed != 0 && installed == 0) {
        fail("msiexec /x " + installed_last + " ended with status " + std::to_string(removed));
    }
    for (const std::string &left : {dll, folder}) {
        if (exists(left)) {
            fail("the uninstall left " + left);
        }
    }
    if (exists(files + product_folder) != product_folder_was_there) {
        fail("the product's folder " + files + product_folder +
             (product_folder_was_there ? " went, though it was there before"
                                       : " was left, though it was not there before"));
    }
    if (after != before) {
        fail("the install and uninstall left the registry changed, before:\n" + before +
             "after:\n" + after);
    }
    if (!failures.empty()) {
        return 1;
    }
    std::printf("installed %s, registered for every user,%s and removed cleanly\n", dll.c_str(),
                newer.empty() ? "" : " upgraded,");
    return 0;
}
