// zeva: a small host for the signature-pad access module.
//
//   zeva [--simulated] [--module FILE] list
//
// The module file is looked up beside this program unless --module names one; --simulated loads
// the build of the module that brings its own simulated pad.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zeva.h"

namespace {

const char *const module_file = "vantoro_kelvane_tavelio_access_module64.so";
const char *const simulated_module_file = "vantoro_kelvane_tavelio_access_module64_sim.so";

struct module_api {
    decltype(&ZEVA_GetVersion) get_version;
    decltype(&ZEVA_Initialize) initialize;
    decltype(&ZEVA_GetDeviceList) get_device_list;
    decltype(&ZEVA_FreeDeviceList) free_device_list;
};

std::string program_folder() {
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return ".";
    }
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    return path.substr(0, path.find_last_of('/'));
}

template <typename F>
bool bind(void *library, const char *name, F &function) {
    function = reinterpret_cast<F>(::dlsym(library, name));
    if (function == nullptr) {
        std::fprintf(stderr, "zeva: the module has no %s\n", name);
        return false;
    }
    return true;
}

bool load(const std::string &path, module_api &api) {
    void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "zeva: cannot load %s: %s\n", path.c_str(), ::dlerror());
        return false;
    }
    return bind(library, "ZEVA_GetVersion", api.get_version) &&
           bind(library, "ZEVA_Initialize", api.initialize) &&
           bind(library, "ZEVA_GetDeviceList", api.get_device_list) &&
           bind(library, "ZEVA_FreeDeviceList", api.free_device_list);
}

void ZEVA_CALL print_error(std::uintptr_t, std::int32_t, const char *text) {
    std::fprintf(stderr, "zeva: the module reports: %s", text);
}

int list_pads(const module_api &api) {
    char **block = nullptr;
    std::int32_t count = 0;
    const std::int32_t status = api.get_device_list(&block, &count);
    if (status != ZEVA_OK) {
        std::fprintf(stderr, "zeva: listing the pads failed (status %d)\n", status);
        return 1;
    }
    std::printf("%d pad%s found\n", count, count == 1 ? "" : "s");
    for (std::int32_t i = 0; i < count; ++i) {
        std::printf("\n%sPath = %s\n", block[2 * i], block[2 * i + 1]);
    }
    api.free_device_list(block);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: zeva [--simulated] [--module FILE] list\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string module = program_folder() + "/" + module_file;
    std::string command;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--simulated") {
            module = program_folder() + "/" + simulated_module_file;
        } else if (argument == "--module" && i + 1 < argc) {
            module = argv[++i];
        } else if (command.empty() && argument[0] != '-') {
            command = argument;
        } else {
            return usage();
        }
    }
    if (command.empty()) {
        return usage();
    }
    module_api api{};
    if (!load(module, api)) {
        return 1;
    }
    (void)print_error;
    std::int32_t version = 0;
    api.get_version(&version);
    std::printf("module %s, interface version %d\n", module.c_str(), version);
    api.initialize();
    if (command == "list") {
        return list_pads(api);
    }
    return usage();
}
