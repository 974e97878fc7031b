// /dev/uhid through Wine: Wine names the Linux file with a path of its own, opens it like a file
// and passes reads and writes to it unchanged, so a Windows program under Wine on a Linux kernel
// with uhid makes HID devices that Wine's own HID stack then finds like any other.

#include "sim/uhid_device.h"

#include <cstring>
#include <mutex>

#include "platform/event.h"
#include "platform/win32/win32.h"

namespace sim {
namespace {

using platform::win32_backend::unique_handle;

// Wine's entry point for the path under which its programs find a Linux file; none on Windows.
using dos_file_name = WCHAR *(CDECL *)(const char *unix_name);

class wine_uhid_device final : public uhid_device {
  public:
    wine_uhid_device(unique_handle file, unique_handle read_done, unique_handle write_done)
        : file_(std::move(file)),
          read_done_(std::move(read_done)),
          write_done_(std::move(write_done)) {}
    ~wine_uhid_device() override {
        if (reading_) {
            CancelIoEx(file_.get(), &read_);
            DWORD ignored = 0;
            GetOverlappedResult(file_.get(), &read_, &ignored, TRUE);
        }
    }
    wine_uhid_device(const wine_uhid_device &) = delete;
    wine_uhid_device &operator=(const wine_uhid_device &) = delete;

    bool write_event(const uhid::event &event) override {
        // One write at a time: they share the event that tells their end.
        const std::lock_guard guard(write_lock_);
        OVERLAPPED written{};
        written.hEvent = write_done_.get();
        DWORD count = 0;
        if (WriteFile(file_.get(), &event, sizeof event, nullptr, &written) == FALSE &&
            GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        return GetOverlappedResult(file_.get(), &written, &count, TRUE) != FALSE &&
               count == sizeof event;
    }

    int read_event_beside(uhid::event &event, const platform::event *const *events,
                          std::size_t count) override {
        if (count >= MAXIMUM_WAIT_OBJECTS) {
            return -1;
        }
        if (!reading_) {
            read_ = OVERLAPPED{};
            read_.hEvent = read_done_.get();
            if (ReadFile(file_.get(), &received_, sizeof received_, nullptr, &read_) == FALSE &&
                GetLastError() != ERROR_IO_PENDING) {
                return -1;
            }
            reading_ = true;
        }
        HANDLE watched[MAXIMUM_WAIT_OBJECTS] = {};
        for (std::size_t i = 0; i < count; ++i) {
            watched[i] = platform::win32_backend::event_handle(events[i]);
        }
        watched[count] = read_done_.get();
        const DWORD woke =
            WaitForMultipleObjects(static_cast<DWORD>(count + 1), watched, FALSE, INFINITE);
        if (woke < WAIT_OBJECT_0 + count) {
            return static_cast<int>(woke - WAIT_OBJECT_0);
        }
        if (woke != WAIT_OBJECT_0 + count) {
            return -1;
        }
        reading_ = false;
        DWORD transferred = 0;
        if (GetOverlappedResult(file_.get(), &read_, &transferred, FALSE) == FALSE ||
            transferred == 0) {
            return -1;
        }
        std::memcpy(&event, &received_, sizeof event);
        return static_cast<int>(count);
    }

  private:
    unique_handle file_;
    unique_handle read_done_;
    unique_handle write_done_;
    std::mutex write_lock_;
    // The read under way, which the system completes into received_; only the reading thread
    // touches them.
    OVERLAPPED read_{};
    bool reading_ = false;
    uhid::event received_{};
};

}  // namespace

std::unique_ptr<uhid_device> open_uhid_device() {
    const auto unix_file_name = platform::win32_backend::entry_point<dos_file_name>(
        GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name");
    if (unix_file_name == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    WCHAR *const name = unix_file_name("/dev/uhid");
    if (name == nullptr) {
        return nullptr;
    }
    unique_handle file(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr));
    HeapFree(GetProcessHeap(), 0, name);
    unique_handle read_done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    unique_handle write_done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!file || !read_done || !write_done) {
        return nullptr;
    }
    return std::make_unique<wine_uhid_device>(std::move(file), std::move(read_done),
                                              std::move(write_done));
}

std::string process_tag() {
    // Beside the Linux processes' tags, which are their process ids.
    return "wine" + std::to_string(GetCurrentProcessId());
}

}  // namespace sim
