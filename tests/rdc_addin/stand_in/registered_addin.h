#pragma once

// The add-in registered as a user registers it (regsvr32) and loaded as Remote Desktop
// Connection loads it: by LoadLibrary of the path that its key under the client's AddIns key
// names. Tests and the scenario's client run side by side in one Wine (or on one Windows
// machine), and the current user's registration is one for all of them, so each registers,
// loads and takes its registration away under one lock of the machine's, and checks that the
// registry is left as it was found.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>
#include <string>

namespace rdc {

// The registry under the client's own key, "Software\Microsoft\Terminal Server Client" of
// HKEY_CURRENT_USER and of HKEY_LOCAL_MACHINE as this program sees them, as text: a line for each
// key and each value. Registration changes nothing elsewhere.
std::string client_registry();

// The DLL that the add-in's key under the root names; none without the key or its value.
std::optional<std::string> registered_addin(HKEY root);

// The full Windows path of a file (a Linux path under Wine comes back on drive Z:).
std::string full_path(const std::string &path);

// Runs the command line and answers the program's exit code, 124 when it did not end within the
// limit (it is then ended), -1 when it could not start.
int run_program(std::string command, DWORD limit_ms);

// Runs regsvr32 of this program's width with /s (no message boxes) and the arguments, and
// answers its exit code: 0 when it did what it was asked; -1 when it could not start.
int regsvr32(const std::string &arguments);

// The machine's lock of the add-in's registration, held while the object lives (a holder that
// died gives it up); held() is false when it was not had within two minutes.
class registration_lock {
  public:
    registration_lock();
    ~registration_lock();
    registration_lock(const registration_lock &) = delete;
    registration_lock &operator=(const registration_lock &) = delete;
    bool held() const { return held_; }

  private:
    HANDLE mutex_ = nullptr;
    bool held_ = false;
};

struct loaded_addin {
    HMODULE module = nullptr;  // stays loaded until the process ends
    std::string failure;       // what went wrong; empty when nothing did
};

// Under the lock: regsvr32 of the DLL, LoadLibrary of the path its registration for the current
// user names, regsvr32 /u of the DLL, and the registry as before.
loaded_addin register_and_load(const std::string &dll);

}  // namespace rdc
