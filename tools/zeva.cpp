// zeva: a small host for the signature-pad access module. `zeva --help` and zeva(1) tell its use.
//
// It loads the module file by name, as any host does: beside this program when it is there (a
// build tree, the Windows zip), otherwise through the system's search (an installed module).
// --simulated loads the module's simulated form, whose built-in pad signs by itself.
//
// Its parts: the module loader (module_loader.h, shared with the test hosts), the command line
// (zeva_options.h), the commands (zeva_commands.h), the drawing of a signature (zeva_drawing.h)
// and what it needs of the system (zeva_system.h).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "module_loader.h"
#include "zeva_commands.h"
#include "zeva_options.h"
#include "zeva_system.h"

namespace {

// The file names of this build's module and of its simulated form, and where an installed zeva
// finds the simulated form, relative to its own folder.
const char *const module_file = KELVANE_MODULE_FILE;
const char *const simulated_module_file = KELVANE_SIMULATED_MODULE_FILE;
const char *const installed_simulated_folder = KELVANE_INSTALLED_SIMULATED_FOLDER;

// The module file to load: the one beside this program when there is one; otherwise an installed
// module, by name through the system's search, its simulated form from the package's own folder.
std::string module_path(const zeva::options &opts) {
    if (!opts.module.empty()) {
        return opts.module;
    }
    const std::string folder = zeva::program_folder() + zeva::path_separator();
    const char *const name = opts.simulated ? simulated_module_file : module_file;
    std::error_code error;
    if (std::filesystem::exists(folder + name, error)) {
        return folder + name;
    }
    return opts.simulated ? folder + installed_simulated_folder + zeva::path_separator() + name
                          : name;
}

}  // namespace

int main(int argc, char **argv) {
    zeva::options opts;
    if (const int status = zeva::parse(argc, argv, opts); status >= 0) {
        return status;
    }
    // Ctrl-C ends a capture as a button does; taken before the module starts its threads.
    if (opts.command == "capture") {
        zeva::take_interrupts(zeva::interrupt_capture);
    }
    zeva::module_api api{};
    const std::string path = module_path(opts);
    if (std::string error; !zeva::load_module_api(path, api, error)) {
        std::fprintf(stderr, "zeva: %s\n", error.c_str());
        return zeva::exit_failure;
    }
    if (!opts.json) {
        std::int32_t version = 0;
        api.get_version(&version);
        std::printf("module %s, interface version %d\n", path.c_str(), version);
    }
    api.initialize();
    zeva::register_error_callback(api);
    return zeva::run_command(api, opts);
}
