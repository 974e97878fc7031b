#include <png.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "zeva_system.h"

namespace zeva {

std::string program_folder() {
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return ".";
    }
    const std::string path(buffer.data(), static_cast<std::size_t>(length));
    return path.substr(0, path.find_last_of('/'));
}

char path_separator() {
    return '/';
}

void take_interrupts(std::function<void()> on_interrupt) {
    // Blocked in this thread and so in every thread started afterwards (the module's among them);
    // one thread of our own takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, on_interrupt = std::move(on_interrupt)] {
        int signal_number = 0;
        if (sigwait(&signals, &signal_number) == 0) {
            on_interrupt();
        }
    }).detach();
}

bool write_png(const std::string &path, const gray_picture &picture, std::string &error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_GRAY;
    if (png_image_write_to_file(&image, path.c_str(), 0, picture.pixels.data(), picture.width,
                                nullptr) == 0) {
        error = image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace zeva
