#include <windows.h>

#include <gdiplus.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zeva_system.h"

namespace zeva {
namespace {

std::function<void()> interrupt_handler;  // written once, before any interrupt can come

BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        // The system calls this on a thread of its own.
        interrupt_handler();
        return TRUE;
    }
    return FALSE;
}

}  // namespace

std::string program_folder() {
    std::vector<char> buffer(MAX_PATH);
    DWORD length = 0;
    for (;;) {
        length = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return ".";
        }
        if (length < buffer.size()) {
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    const std::string path(buffer.data(), length);
    return path.substr(0, path.find_last_of("\\/"));
}

char path_separator() {
    return '\\';
}

void take_interrupts(std::function<void()> on_interrupt) {
    interrupt_handler = std::move(on_interrupt);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

// GDI+'s own PNG encoder (Debian has no libpng for mingw). The picture is handed over as 24-bit
// rows, the format every GDI+ encoder takes.
bool write_png(const std::string &path, const gray_picture &picture, std::string &error) {
    static const CLSID png_encoder = {
        0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
    const int stride = (picture.width * 3 + 3) & ~3;
    std::vector<BYTE> rows(static_cast<std::size_t>(stride) *
                           static_cast<std::size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const BYTE grey = picture.pixels[static_cast<std::size_t>(y * picture.width + x)];
            BYTE *const pixel = &rows[static_cast<std::size_t>(y * stride + x * 3)];
            pixel[0] = pixel[1] = pixel[2] = grey;
        }
    }
    const int wide_length = ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::vector<wchar_t> wide_path(static_cast<std::size_t>(std::max(wide_length, 1)));
    ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide_path.data(), wide_length);

    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    Gdiplus::Status status = Gdiplus::GdiplusStartup(&token, &input, nullptr);
    if (status == Gdiplus::Ok) {
        Gdiplus::GpBitmap *bitmap = nullptr;
        status = Gdiplus::DllExports::GdipCreateBitmapFromScan0(
            picture.width, picture.height, stride, PixelFormat24bppRGB, rows.data(), &bitmap);
        if (status == Gdiplus::Ok) {
            status = Gdiplus::DllExports::GdipSaveImageToFile(bitmap, wide_path.data(),
                                                              &png_encoder, nullptr);
            Gdiplus::DllExports::GdipDisposeImage(bitmap);
        }
        Gdiplus::GdiplusShutdown(token);
    }
    if (status != Gdiplus::Ok) {
        error = "GDI+ status " + std::to_string(static_cast<int>(status));
        return false;
    }
    return true;
}

}  // namespace zeva
