#pragma once

// zeva's commands on the loaded module: list, info, capture, show and clear.

#include "module_loader.h"
#include "zeva_options.h"

namespace zeva {

// The module's failures are told on standard error from now on, before any session exists.
void register_error_callback(const module_api &api);

// Runs opts.command (one that parse accepted); the exit status.
int run_command(const module_api &api, const options &opts);

// Ends the capture under way, or the next one at once, as a button would; for Ctrl-C.
void interrupt_capture();

}  // namespace zeva
