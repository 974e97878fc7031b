/*
 * Does the loading with dlopen, where RTLD_NOW makes an unresolved symbol fail the load instead of
 * a later call.
 */
#include <dlfcn.h>

#include "module_loader.h"

namespace zeva {

void *load_module(const std::string &path, std::string &error) {
    void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        error = ::dlerror();
    }
    return module;
}

void *module_function(void *module, const char *name) {
    return ::dlsym(module, name);
}

}  // namespace zeva
