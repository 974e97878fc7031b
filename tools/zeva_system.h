#pragma once

// What the zeva host needs of the system besides loading the module (module_loader.h): where it
// lives, Ctrl-C, and writing PNG files. One file per system: zeva_system_posix.cpp,
// zeva_system_win32.cpp.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zeva {

// The folder that holds this program.
std::string program_folder();

// The separator of the system's paths.
char path_separator();

// Ctrl-C (and a request to end) from now on reaches on_interrupt, on a thread of its own, instead
// of ending the program. Called before the module starts its threads.
void take_interrupts(std::function<void()> on_interrupt);

// An 8-bit grey picture, rows top to bottom.
struct gray_picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height
};

// Writes the picture as a PNG file; false with the reason in error.
bool write_png(const std::string &path, const gray_picture &picture, std::string &error);

}  // namespace zeva
