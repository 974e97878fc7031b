#include "stand_in/registered_addin.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace rdc {

namespace {

constexpr const wchar_t *client_key = L"Software\\Microsoft\\Terminal Server Client";
constexpr const wchar_t *addin_key =
    L"Software\\Microsoft\\Terminal Server Client\\Default\\AddIns\\KLVANVC";
constexpr DWORD lock_limit_ms = 120000;
constexpr DWORD regsvr32_limit_ms = 60000;

std::string narrow(const std::wstring &text) {
    if (text.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(std::max(length, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        length, nullptr, nullptr);
    return result;
}

std::wstring wide(const std::string &text) {
    if (text.empty()) {
        return {};
    }
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        length);
    return result;
}

// The key and everything below it, names sorted, values as their type and bytes in hex.
void describe(HKEY root, const std::wstring &path, std::string &out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    out += narrow(path) + "\n";
    DWORD name_limit = 0;
    DWORD key_name_limit = 0;
    DWORD data_limit = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, &key_name_limit, nullptr, nullptr,
                     &name_limit, &data_limit, nullptr, nullptr);
    std::vector<std::string> values;
    for (DWORD i = 0;; ++i) {
        std::wstring name(name_limit + 1, L'\0');
        std::vector<BYTE> data(data_limit + 1);
        DWORD name_length = name_limit + 1;
        DWORD data_length = data_limit + 1;
        DWORD type = 0;
        if (RegEnumValueW(key, i, name.data(), &name_length, nullptr, &type, data.data(),
                          &data_length) != ERROR_SUCCESS) {
            break;
        }
        name.resize(name_length);
        std::string line = "  " + narrow(name) + " type " + std::to_string(type) + ":";
        for (DWORD b = 0; b < data_length; ++b) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x", data[b]);
            line += hex;
        }
        values.push_back(line + "\n");
    }
    std::sort(values.begin(), values.end());
    for (const std::string &line : values) {
        out += line;
    }
    std::vector<std::wstring> keys;
    for (DWORD i = 0;; ++i) {
        std::wstring name(key_name_limit + 1, L'\0');
        DWORD name_length = key_name_limit + 1;
        if (RegEnumKeyExW(key, i, name.data(), &name_length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        name.resize(name_length);
        keys.push_back(name);
    }
    RegCloseKey(key);
    std::sort(keys.begin(), keys.end());
    for (const std::wstring &name : keys) {
        describe(root, path + L"\\" + name, out);
    }
}

}  // namespace

std::string client_registry() {
    std::string out = "HKEY_CURRENT_USER\n";
    describe(HKEY_CURRENT_USER, client_key, out);
    out += "HKEY_LOCAL_MACHINE\n";
    describe(HKEY_LOCAL_MACHINE, client_key, out);
    return out;
}

std::optional<std::string> registered_addin(HKEY root) {
    wchar_t named[MAX_PATH * 4] = {};
    DWORD size = sizeof named - sizeof(wchar_t);
    if (RegGetValueW(root, addin_key, L"Name", RRF_RT_REG_SZ, nullptr, named, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return narrow(named);
}

std::string full_path(const std::string &path) {
    const std::wstring given = wide(path);
    std::wstring full(MAX_PATH * 4, L'\0');
    const DWORD length =
        GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) {
        return path;
    }
    full.resize(length);
    return narrow(full);
}

int run_program(std::string command, DWORD limit_ms) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process) == FALSE) {
        return -1;
    }
    CloseHandle(process.hThread);
    DWORD status = 1;
    if (WaitForSingleObject(process.hProcess, limit_ms) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 124);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

int regsvr32(const std::string &arguments) {
    return run_program("regsvr32.exe /s " + arguments, regsvr32_limit_ms);
}

registration_lock::registration_lock()
    : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\kelvane-klvanvc-registration")) {
    if (mutex_ != nullptr) {
        const DWORD waited = WaitForSingleObject(mutex_, lock_limit_ms);
        held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
}

registration_lock::~registration_lock() {
    if (held_) {
        ReleaseMutex(mutex_);
    }
    if (mutex_ != nullptr) {
        CloseHandle(mutex_);
    }
}

loaded_addin register_and_load(const std::string &dll) {
    loaded_addin loaded;
    const std::string path = full_path(dll);
    const registration_lock lock;
    if (!lock.held()) {
        loaded.failure = "the registration lock was not had within two minutes";
        return loaded;
    }
    const std::string before = client_registry();
    const int registered = regsvr32("\"" + path + "\"");
    if (registered != 0) {
        loaded.failure = "regsvr32 " + path + " ended with status " + std::to_string(registered);
        return loaded;
    }
    const std::optional<std::string> named = registered_addin(HKEY_CURRENT_USER);
    if (!named) {
        loaded.failure = "regsvr32 registered no add-in for the current user";
    } else if (CompareStringOrdinal(wide(*named).c_str(), -1, wide(path).c_str(), -1, TRUE) !=
               CSTR_EQUAL) {
        loaded.failure = "the registration names " + *named + ", not " + path;
    } else if ((loaded.module = LoadLibraryA(named->c_str())) == nullptr) {
        loaded.failure =
            "the registered " + *named + " did not load: error " + std::to_string(GetLastError());
    }
    const int unregistered = regsvr32("/u \"" + path + "\"");
    const std::string after = client_registry();
    if (unregistered != 0) {
        loaded.failure += "; regsvr32 /u ended with status " + std::to_string(unregistered);
    } else if (after != before) {
        loaded.failure += "; regsvr32 and regsvr32 /u left the registry changed, before:\n" +
                          before + "after:\n" + after;
    }
    return loaded;
}

}  // namespace rdc
