#pragma once

// A simulated pad in place of the machine's HID stack, for trying the peer where no pad is
// attached: the simulated firmware behind the path below, which signs by itself once a session
// has started on it (report 10) unless told to stay still, and optionally appends each report it
// is sent to a file.

#include <string>

namespace peer {

inline constexpr const char *simulated_pad_path = "/dev/hidraw-sim0";

// Environment variables of the FreeRDP add-in and the standalone peer: KLVANVC_SIMULATED_PAD=1
// serves the simulated pad, =still one that never signs; KLVANVC_RECORD=FILE names the record
// file.
inline constexpr const char *simulated_pad_variable = "KLVANVC_SIMULATED_PAD";
inline constexpr const char *record_variable = "KLVANVC_RECORD";

// Installs the simulated HID stack and notices as the process's backends, once; later calls do
// nothing. Each report the pad is sent goes to record_file as "feature HEX" or "output HEX", one
// per line, when a name is given.
void install_simulated_pad(const std::string &record_file, bool signs = true);

// Installs it when the environment asks for it; true when it did.
bool install_simulated_pad_from_environment();

}  // namespace peer
