#pragma once

// Loading the module file as any host does, by name at run time, and binding its ZEVA_ functions:
// shared by the zeva host and the test hosts. The system's part is one file per system
// (module_loader_posix.cpp, module_loader_win32.cpp).

#include <string>

#include "zeva.h"

namespace zeva {

// The module's exported functions that these hosts call.
struct module_api {
    decltype(&ZEVA_GetVersion) get_version = nullptr;
    decltype(&ZEVA_Initialize) initialize = nullptr;
    decltype(&ZEVA_GetDeviceList) get_device_list = nullptr;
    decltype(&ZEVA_FreeDeviceList) free_device_list = nullptr;
    decltype(&ZEVA_CreateSession) create_session = nullptr;
    decltype(&ZEVA_FreeSession) free_session = nullptr;
    decltype(&ZEVA_SetCallback) set_callback = nullptr;
    decltype(&ZEVA_GetInfoInt) get_info_int = nullptr;
    decltype(&ZEVA_GetInfoRect) get_info_rect = nullptr;
    decltype(&ZEVA_GetInfoString) get_info_string = nullptr;
    decltype(&ZEVA_Open) open = nullptr;
    decltype(&ZEVA_Close) close = nullptr;
    decltype(&ZEVA_SetImage) set_image = nullptr;
    decltype(&ZEVA_ClearImage) clear_image = nullptr;
};

// Loads the module file and binds every function of module_api, in the order of its fields; false
// with what went wrong in error ("cannot load FILE: REASON", or "the module has no NAME" for the
// first function missing). The module stays loaded until the process ends.
bool load_module_api(const std::string &path, module_api &api, std::string &error);

// Loads a module file; none with the system's reason in error.
void *load_module(const std::string &path, std::string &error);
// An exported function of a loaded module; none when it has none of that name.
void *module_function(void *module, const char *name);

}  // namespace zeva
