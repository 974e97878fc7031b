// HID interfaces through SetupAPI (listing) and hid.dll (identity, capabilities, feature reports),
// with overlapped file I/O for input and output reports.

#include "platform/win32/win32.h"

// hid.dll's headers declare its C functions without saying so to C++.
extern "C" {
#include <hidsdi.h>
}

#include <setupapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/win32/native.h"

namespace platform::win32_backend {
namespace {

constexpr DWORD present_interfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
static_assert(present_interfaces == 18);
constexpr ULONG string_buffer_bytes = 2048;
constexpr NTSTATUS hid_success = 0x110000;
// The input reports a handle keeps for its reader: as many as a hidraw node keeps on Linux, where
// Windows keeps 32 unless told (a stroke comes faster than a busy host may take its points).
constexpr ULONG input_buffers = 64;

struct device_info_list_destroy {
    void operator()(void *set) const noexcept {
        const last_error_kept kept;
        SetupDiDestroyDeviceInfoList(set);
    }
};

class setupapi_interface_set final : public hid::interface_set {
  public:
    setupapi_interface_set(std::unique_ptr<void, device_info_list_destroy> set, const GUID &hid)
        : set_(std::move(set)), hid_class_(hid) {}

    // The interface at the index; false with the system's error when there is none.
    bool interface_at(unsigned index, SP_DEVICE_INTERFACE_DATA &data) const {
        data = SP_DEVICE_INTERFACE_DATA{};
        data.cbSize = sizeof data;
        return SetupDiEnumDeviceInterfaces(set_.get(), nullptr, &hid_class_, index, &data) != FALSE;
    }
    HDEVINFO get() const { return set_.get(); }

  private:
    std::unique_ptr<void, device_info_list_destroy> set_;
    GUID hid_class_;
};

class hid_handle final : public hid::device_handle {
  public:
    hid_handle(unique_handle file, unique_handle read_event)
        : file_(std::move(file)), read_event_(std::move(read_event)) {}

    HANDLE file() const { return file_.get(); }
    // The event that the read record carries (ReadFileEx leaves it to the caller); a set one ends
    // a waiting read without a report.
    HANDLE read_event() const { return read_event_.get(); }

    // Set (to the error code to report) once a read has seen the device go away; every later read
    // fails with it.
    std::atomic<DWORD> gone_error{0};

  private:
    unique_handle file_;
    unique_handle read_event_;
};

hid_handle &handle_of(hid::device_handle &handle) {
    return static_cast<hid_handle &>(handle);
}

HANDLE file_of(hid::device_handle &handle) {
    return handle_of(handle).file();
}

struct preparsed_data_free {
    void operator()(PHIDP_PREPARSED_DATA data) const noexcept {
        const last_error_kept kept;
        HidD_FreePreparsedData(data);
    }
};
using preparsed_data =
    std::unique_ptr<std::remove_pointer_t<PHIDP_PREPARSED_DATA>, preparsed_data_free>;

using string_query = BOOLEAN(NTAPI *)(HANDLE device, PVOID buffer, ULONG length);

std::optional<std::u16string> hid_string(hid::device_handle &handle, string_query query) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    std::array<wchar_t, string_buffer_bytes / sizeof(wchar_t)> text{};
    if (query(file_of(handle), text.data(), string_buffer_bytes) == FALSE) {
        return std::nullopt;
    }
    // Zero-terminated, unless the device filled the whole buffer.
    const auto end = std::find(text.begin(), text.end(), L'\0');
    std::u16string result;
    result.reserve(static_cast<std::size_t>(end - text.begin()));
    for (auto unit = text.begin(); unit != end; ++unit) {
        result.push_back(static_cast<char16_t>(*unit));
    }
    return result;
}

// One read of the device: the system's overlapped record first, so that the completion routine
// finds the rest from the record it is handed.
struct pending_read {
    OVERLAPPED overlapped{};
    DWORD error = ERROR_SUCCESS;
    DWORD transferred = 0;
    bool completed = false;
};
static_assert(std::is_standard_layout_v<pending_read>);

// Runs on the reading thread, inside one of its alertable waits.
VOID CALLBACK read_completed(DWORD error, DWORD transferred, LPOVERLAPPED overlapped) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the record's first member
    auto *read = reinterpret_cast<pending_read *>(overlapped);
    read->error = error;
    read->transferred = transferred;
    read->completed = true;
}

// Gives up a read that may still be pending and returns only once its completion routine has
// run: until then the system may still write into the caller's buffer and into the record, which
// lives in the reader's frame.
void cancel_and_await(HANDLE file, pending_read &read) {
    const last_error_kept kept;
    if (!read.completed) {
        // Fails when the read has completed meanwhile; its routine is queued either way.
        CancelIoEx(file, &read.overlapped);
    }
    while (!read.completed) {
        SleepEx(INFINITE, TRUE);
    }
}

DWORD clamp_length(std::size_t length) {
    return static_cast<DWORD>(std::min<std::size_t>(length, std::numeric_limits<DWORD>::max()));
}

class hid_library_backend final : public hid::backend {
  public:
    std::unique_ptr<hid::interface_set> open_interface_set() override {
        GUID hid_class{};
        HidD_GetHidGuid(&hid_class);
        const HDEVINFO opened =
            SetupDiGetClassDevsA(&hid_class, nullptr, nullptr, present_interfaces);
        if (opened == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
        std::unique_ptr<void, device_info_list_destroy> set(opened);
        return std::make_unique<setupapi_interface_set>(std::move(set), hid_class);
    }

    hid::take_result take_interface(hid::interface_set &set, unsigned index) override {
        SP_DEVICE_INTERFACE_DATA data{};
        if (static_cast<setupapi_interface_set &>(set).interface_at(index, data)) {
            return hid::take_result::taken;
        }
        return GetLastError() == ERROR_NO_MORE_ITEMS ? hid::take_result::no_more_items
                                                     : hid::take_result::failed;
    }

    std::optional<std::string> interface_path(hid::interface_set &set, unsigned index) override {
        const auto &interfaces = static_cast<setupapi_interface_set &>(set);
        SP_DEVICE_INTERFACE_DATA data{};
        if (!interfaces.interface_at(index, data)) {
            return std::nullopt;
        }
        // Once for the size (a failure that reports the size needed), once for the path.
        DWORD required = 0;
        if (SetupDiGetDeviceInterfaceDetailA(interfaces.get(), &data, nullptr, 0, &required,
                                             nullptr) == FALSE &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return std::nullopt;
        }
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            SetLastError(ERROR_INVALID_DATA);
            return std::nullopt;
        }
        // Cleared, and aligned for the record that heads it.
        std::vector<std::uint64_t> storage((required + sizeof(std::uint64_t) - 1) /
                                           sizeof(std::uint64_t));
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the system's record
        auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(interfaces.get(), &data, detail, required, nullptr,
                                             nullptr) == FALSE) {
            return std::nullopt;
        }
        const char *path = detail->DevicePath;
        const std::size_t room = required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        return std::string(path, strnlen(path, room));
    }

    std::unique_ptr<hid::device_handle> open(const std::string &path) override {
        unique_handle file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr));
        if (!file) {
            return nullptr;
        }
        // A handle that is not a HID one refuses, and is opened all the same.
        HidD_SetNumInputBuffers(file.get(), input_buffers);
        unique_handle read_event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        if (!read_event) {
            return nullptr;
        }
        return std::make_unique<hid_handle>(std::move(file), std::move(read_event));
    }

    std::optional<hid::attributes> get_attributes(hid::device_handle &handle) override {
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (HidD_GetAttributes(file_of(handle), &attributes) == FALSE) {
            return std::nullopt;
        }
        return hid::attributes{.vendor_id = attributes.VendorID,
                               .product_id = attributes.ProductID};
    }

    std::optional<std::u16string> get_manufacturer_string(hid::device_handle &handle) override {
        return hid_string(handle, HidD_GetManufacturerString);
    }

    std::optional<std::u16string> get_product_string(hid::device_handle &handle) override {
        return hid_string(handle, HidD_GetProductString);
    }

    std::optional<hid::report_lengths> get_report_lengths(hid::device_handle &handle) override {
        PHIDP_PREPARSED_DATA fetched = nullptr;
        if (HidD_GetPreparsedData(file_of(handle), &fetched) == FALSE) {
            return std::nullopt;
        }
        const preparsed_data data(fetched);
        HIDP_CAPS caps{};
        if (HidP_GetCaps(data.get(), &caps) != hid_success) {
            // The parser answers a status of its own and leaves the last error alone.
            SetLastError(ERROR_INVALID_DATA);
            return std::nullopt;
        }
        return hid::report_lengths{.input = caps.InputReportByteLength,
                                   .output = caps.OutputReportByteLength};
    }

    bool set_feature(hid::device_handle &handle, const std::uint8_t *bytes,
                     std::size_t length) override {
        if (!fits(length)) {
            return false;
        }
        // The driver only reads the report; the call's parameter is merely not const.
        return HidD_SetFeature(file_of(handle), const_cast<std::uint8_t *>(bytes),
                               static_cast<ULONG>(length)) != FALSE;
    }

    bool get_feature(hid::device_handle &handle, std::uint8_t *bytes, std::size_t length) override {
        // Byte 0 holds the report id on the way in; the report, id included, comes back.
        return fits(length) &&
               HidD_GetFeature(file_of(handle), bytes, static_cast<ULONG>(length)) != FALSE;
    }

    hid::read_result read(hid::device_handle &handle, std::uint8_t *buffer, std::size_t capacity,
                          std::size_t &count, event *close_event) override {
        count = 0;
        hid_handle &device = handle_of(handle);
        if (const DWORD error = device.gone_error; error != 0) {
            SetLastError(error);
            return hid::read_result::failed;
        }
        pending_read pending;
        pending.overlapped.hEvent = device.read_event();
        if (ReadFileEx(device.file(), buffer, clamp_length(capacity), &pending.overlapped,
                       read_completed) == FALSE) {
            return hid::read_result::failed;
        }
        // From here the read may complete into buffer and pending at any alertable wait of this
        // thread; every way out below waits for its completion routine first.
        std::array<HANDLE, 2> watched{};
        DWORD watched_count = 0;
        const HANDLE closing = event_handle(close_event);
        if (closing != nullptr) {
            watched[watched_count++] = closing;  // first: the lowest index wins
        }
        watched[watched_count++] = device.read_event();
        for (;;) {
            const DWORD woke =
                WaitForMultipleObjectsEx(watched_count, watched.data(), FALSE, INFINITE, TRUE);
            if (woke == WAIT_IO_COMPLETION) {
                if (pending.completed) {
                    break;
                }
                continue;  // another completion of this thread ran; ours is still pending
            }
            const DWORD wait_error = GetLastError();
            cancel_and_await(device.file(), pending);
            if (closing != nullptr && woke == WAIT_OBJECT_0) {
                return hid::read_result::closed;
            }
            if (woke - WAIT_OBJECT_0 < watched_count) {
                return hid::read_result::interrupted;
            }
            SetLastError(wait_error);
            return hid::read_result::failed;
        }
        if (pending.transferred == 0) {
            // No report is ever empty: the device has gone (unplugged, or its handle failed). The
            // pending read ends with nothing; the next one fails.
            device.gone_error =
                pending.error != ERROR_SUCCESS ? pending.error : DWORD{ERROR_DEVICE_NOT_CONNECTED};
            return hid::read_result::report;
        }
        count = std::min<std::size_t>(pending.transferred, capacity);
        return hid::read_result::report;
    }

    bool write(hid::device_handle &handle, const std::uint8_t *bytes, std::size_t length) override {
        if (!fits(length)) {
            return false;
        }
        // An event of the write's own: the file handle is signalled by the device's read too, and
        // a wait on it could take the read's completion for the write's.
        const unique_handle written(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (!written) {
            return false;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = written.get();
        if (WriteFile(file_of(handle), bytes, static_cast<DWORD>(length), nullptr, &overlapped) ==
                FALSE &&
            GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        // Waits until the write is over, failed or not, so the record may go.
        DWORD transferred = 0;
        return GetOverlappedResult(file_of(handle), &overlapped, &transferred, TRUE) != FALSE;
    }

  private:
    static bool fits(std::size_t length) {
        if (length > std::numeric_limits<ULONG>::max()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        return true;
    }
};

}  // namespace

// Never destroyed: read threads may still use it while the process ends.
hid::backend &hid_library() {
    static hid_library_backend &backend = *new hid_library_backend;
    return backend;
}

}  // namespace platform::win32_backend
