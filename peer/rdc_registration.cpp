// Registration of the add-in in the Windows way. Remote Desktop Connection loads the static
// channel add-ins named under its AddIns key, each a key whose value "Name" holds the DLL's full
// path: the current user's under HKEY_CURRENT_USER, every user's under HKEY_LOCAL_MACHINE.
//
//   regsvr32 klvanvc-client.dll                  for the current user (DllRegisterServer)
//   regsvr32 /u klvanvc-client.dll               takes it away again (DllUnregisterServer)
//   regsvr32 /n /i:machine klvanvc-client.dll    for every user (DllInstall), /u /n /i:machine
//                                                takes that away
//
// Taking it away removes the add-in's key if it names this file, and then each key above it up
// to the client's own that registration may have made and that holds nothing else, so that a
// registration and its removal leave the registry as they found it.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

extern "C" {
__declspec(dllexport) HRESULT STDAPICALLTYPE DllRegisterServer();
__declspec(dllexport) HRESULT STDAPICALLTYPE DllUnregisterServer();
__declspec(dllexport) HRESULT STDAPICALLTYPE DllInstall(BOOL install, PCWSTR command_line);
}

namespace {

constexpr const wchar_t *addin_key =
    L"Software\\Microsoft\\Terminal Server Client\\Default\\AddIns\\KLVANVC";
constexpr const wchar_t *name_value = L"Name";
// The keys above the add-in's that registration makes where they are missing, innermost first.
constexpr const wchar_t *parent_keys[] = {
    L"Software\\Microsoft\\Terminal Server Client\\Default\\AddIns",
    L"Software\\Microsoft\\Terminal Server Client\\Default",
    L"Software\\Microsoft\\Terminal Server Client",
};

class key_handle {
  public:
    key_handle() = default;
    ~key_handle() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    key_handle(const key_handle &) = delete;
    key_handle &operator=(const key_handle &) = delete;
    HKEY *out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// The full path of this DLL; empty when it cannot be had.
std::wstring this_file() {
    HMODULE self = nullptr;
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&this_file), &self) == FALSE) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);  // cut short: a longer path
    }
}

HRESULT from_status(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

HRESULT register_under(HKEY root) {
    const std::wstring path = this_file();
    if (path.empty()) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    key_handle key;
    LSTATUS status = RegCreateKeyExW(root, addin_key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (status != ERROR_SUCCESS) {
        return from_status(status);
    }
    status = RegSetValueExW(key.get(), name_value, 0, REG_SZ,
                            reinterpret_cast<const BYTE *>(path.c_str()),
                            static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    return from_status(status);
}

// Whether the registration under the key names this file (or no file at all).
bool names_this_file(HKEY key) {
    std::wstring named(MAX_PATH, L'\0');
    for (;;) {
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(named.size() * sizeof(wchar_t));
        const LSTATUS status = RegQueryValueExW(key, name_value, nullptr, &type,
                                                reinterpret_cast<BYTE *>(named.data()), &size);
        if (status == ERROR_FILE_NOT_FOUND) {
            return true;
        }
        if (status == ERROR_MORE_DATA) {
            named.resize(size / sizeof(wchar_t) + 1);
            continue;
        }
        if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
            return false;
        }
        named.resize(size / sizeof(wchar_t));
        while (!named.empty() && named.back() == L'\0') {
            named.pop_back();
        }
        const std::wstring path = this_file();
        // File names compare without regard to case on Windows.
        return !path.empty() &&
               CompareStringOrdinal(named.c_str(), static_cast<int>(named.size()), path.c_str(),
                                    static_cast<int>(path.size()), TRUE) == CSTR_EQUAL;
    }
}

// Whether the key exists and holds no key and no value.
bool holds_nothing(HKEY root, const wchar_t *path) {
    key_handle key;
    if (RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) {
        return false;
    }
    DWORD keys = 0;
    DWORD values = 0;
    return RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &keys, nullptr, nullptr, &values,
                            nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
           keys == 0 && values == 0;
}

HRESULT unregister_under(HKEY root) {
    {
        key_handle key;
        const LSTATUS status = RegOpenKeyExW(root, addin_key, 0, KEY_QUERY_VALUE, key.out());
        if (status == ERROR_FILE_NOT_FOUND) {
            return S_OK;  // nothing registered
        }
        if (status != ERROR_SUCCESS) {
            return from_status(status);
        }
        if (!names_this_file(key.get())) {
            return S_OK;  // another copy's registration stays
        }
    }
    const LSTATUS status = RegDeleteTreeW(root, addin_key);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        return from_status(status);
    }
    for (const wchar_t *parent : parent_keys) {
        if (!holds_nothing(root, parent) || RegDeleteKeyW(root, parent) != ERROR_SUCCESS) {
            break;
        }
    }
    return S_OK;
}

// The root that DllInstall's command line names: the current user's (empty, or "user"), or the
// machine's for every user ("machine"); none for any other text.
HKEY root_named(PCWSTR command_line) {
    const auto is = [&](const wchar_t *word) {
        return CompareStringOrdinal(command_line, -1, word, -1, TRUE) == CSTR_EQUAL;
    };
    if (command_line == nullptr || *command_line == L'\0' || is(L"user")) {
        return HKEY_CURRENT_USER;
    }
    if (is(L"machine")) {
        return HKEY_LOCAL_MACHINE;
    }
    return nullptr;
}

// Nothing thrown (no memory for a path) may unwind into the caller.
template <typename Work>
HRESULT guarded(Work work) noexcept {
    try {
        return work();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    return guarded([] { return register_under(HKEY_CURRENT_USER); });
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return guarded([] { return unregister_under(HKEY_CURRENT_USER); });
}

extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL install, PCWSTR command_line) {
    return guarded([&] {
        const HKEY root = root_named(command_line);
        if (root == nullptr) {
            return E_INVALIDARG;
        }
        return install != FALSE ? register_under(root) : unregister_under(root);
    });
}
