/*
 * Fills a table of function pointers from a module file: the system's part loads the file, then
 * each exported name is looked up and stored in its field. The first step that fails ends the
 * work, with its reason in error.
 */
#include "module_loader.h"

namespace zeva {
namespace {

template <typename F>
bool bind(void *module, const char *name, F &function, std::string &error) {
    // The field's declared type F decides the cast; the lookup itself matches the name alone, so a
    // changed signature would not be noticed here.
    function = reinterpret_cast<F>(module_function(module, name));
    if (function == nullptr) {
        error = std::string("the module has no ") + name;
        return false;
    }
    return true;
}

}  // namespace

bool load_module_api(const std::string &path, module_api &api, std::string &error) {
    std::string reason;
    void *module = load_module(path, reason);
    if (module == nullptr) {
        error = "cannot load " + path + ": " + reason;
        return false;
    }
    // The && chain stops at the first missing name, so error keeps that name and the fields after
    // it stay unbound.
    return bind(module, "ZEVA_GetVersion", api.get_version, error) &&
           bind(module, "ZEVA_Initialize", api.initialize, error) &&
           bind(module, "ZEVA_GetDeviceList", api.get_device_list, error) &&
           bind(module, "ZEVA_FreeDeviceList", api.free_device_list, error) &&
           bind(module, "ZEVA_CreateSession", api.create_session, error) &&
           bind(module, "ZEVA_FreeSession", api.free_session, error) &&
           bind(module, "ZEVA_SetCallback", api.set_callback, error) &&
           bind(module, "ZEVA_GetInfoInt", api.get_info_int, error) &&
           bind(module, "ZEVA_GetInfoRect", api.get_info_rect, error) &&
           bind(module, "ZEVA_GetInfoString", api.get_info_string, error) &&
           bind(module, "ZEVA_Open", api.open, error) &&
           bind(module, "ZEVA_Close", api.close, error) &&
           bind(module, "ZEVA_SetImage", api.set_image, error) &&
           bind(module, "ZEVA_ClearImage", api.clear_image, error);
}

}  // namespace zeva
