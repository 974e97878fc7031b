// The notice window of the Windows backend: a hidden window of its own thread, registered for
// HID device-interface broadcasts. Broadcasts are stood in for by device-change messages with
// records built here, sent to the window as the system sends them; the system's own broadcasts
// come for a virtual pad on a real kernel's HID stack (virtual_pad.h).

#include "platform/win32/win32.h"

#include <dbt.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/registry.h"
#include "local/local_transport.h"
#include "platform/device_notices.h"
#include "platform/event.h"
#include "platform/win32/native.h"
#include "sim/pad.h"
#include "sim/uhid_pad.h"
#include "support/pad_transport.h"
#include "support/wait.h"
#include "virtual_pad.h"
#include "win32_test.h"

namespace {

using platform::device_notices::notice;
constexpr const char *class_name = "KelvaneNotifications";
constexpr const char *title = "Kelvane Device Notification Window";
constexpr const char *pad_path =
    "\\\\?\\hid#vid_7a3e&pid_0001#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

platform::device_notices::backend &notices() {
    return platform::win32_backend::notification_window();
}

void stop_notices() {
    win32_test::run_within_limit("the stop", [] { notices().stop(); });
}

// This process's notice window. Test programs run side by side, each with a window of the same
// class and title, and the search sees them all.
HWND notice_window() {
    for (HWND window = FindWindowExA(nullptr, nullptr, class_name, title); window != nullptr;
         window = FindWindowExA(nullptr, window, class_name, title)) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process == GetCurrentProcessId()) {
            return window;
        }
    }
    return nullptr;
}

// The window appears on the notice thread, which tells nobody.
HWND wait_for_window() {
    HWND window = nullptr;
    EXPECT_TRUE(test::eventually([&] { return (window = notice_window()) != nullptr; }))
        << "no notice window";
    return window;
}

// A broadcast record of the kind given, with the path as its 8-bit name.
class broadcast_record {
  public:
    explicit broadcast_record(const std::string &path, DWORD kind = DBT_DEVTYP_DEVICEINTERFACE)
        : storage_((offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1 + 7) / 8,
                   0) {
        auto *record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A *>(storage_.data());
        record->dbcc_size = static_cast<DWORD>(
            offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1);
        record->dbcc_devicetype = kind;
        std::memcpy(record->dbcc_name, path.c_str(), path.size() + 1);
    }
    LPARAM lparam() { return reinterpret_cast<LPARAM>(storage_.data()); }

  private:
    std::vector<std::uint64_t> storage_;  // aligned as the record
};

LRESULT send_change(HWND window, WPARAM event_code, broadcast_record &record) {
    return SendMessageA(window, WM_DEVICECHANGE, event_code, record.lparam());
}

struct heard_notice {
    notice kind;
    std::string path;
    DWORD thread;
};

// What the handler heard, and on which thread.
class listener {
  public:
    platform::device_notices::handler handler() {
        return [this](notice kind, const std::string &path) {
            {
                const std::lock_guard guard(lock_);
                heard_.push_back({kind, path, GetCurrentThreadId()});
            }
            arrived_.notify();
        };
    }
    // What was heard once at least count notices were.
    std::vector<heard_notice> wait_for(int count) {
        EXPECT_TRUE(arrived_.wait_for(count)) << "fewer notices than " << count;
        return so_far();
    }
    std::vector<heard_notice> so_far() {
        const std::lock_guard guard(lock_);
        return heard_;
    }

  private:
    std::mutex lock_;
    std::vector<heard_notice> heard_;  // guarded by lock_
    test::signal_counter arrived_;
};

class NoticeWindow : public ::testing::Test {
  protected:
    void TearDown() override { stop_notices(); }
    listener heard;
};

TEST_F(NoticeWindow, StartMakesTheHiddenWindowOfItsClassAndStopTakesItAway) {
    ASSERT_EQ(notice_window(), nullptr);
    notices().start(heard.handler());
    const HWND window = wait_for_window();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_NE(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
    EXPECT_EQ(GetClassLongA(window, GCL_STYLE),
              static_cast<DWORD>(CS_VREDRAW | CS_HREDRAW | CS_OWNDC));
    // Created minimised, but whether a hidden window keeps that bit is the window manager's
    // business (Wine's clears it now and then while its desktop starts), so it is not asked.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(window, GWL_EXSTYLE)) & ~DWORD{WS_EX_WINDOWEDGE},
              0U);
    WNDCLASSEXA description{};
    description.cbSize = sizeof description;
    ASSERT_TRUE(GetClassInfoExA(GetModuleHandleA(nullptr), class_name, &description));
    EXPECT_EQ(description.cbClsExtra, 0);
    EXPECT_EQ(description.cbWndExtra, 0);
    EXPECT_NE(description.hbrBackground, nullptr);
    EXPECT_EQ(description.lpszMenuName, nullptr);

    stop_notices();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(notice_window(), nullptr);
    // The class went with the thread that registered it.
    EXPECT_FALSE(GetClassInfoExA(GetModuleHandleA(nullptr), class_name, &description));
}

TEST_F(NoticeWindow, ArrivalAndRemovalReachTheHandlerOnTheNoticeThread) {
    notices().start(heard.handler());
    const HWND window = wait_for_window();
    ASSERT_NE(window, nullptr);
    const DWORD window_thread = GetWindowThreadProcessId(window, nullptr);
    broadcast_record arrival(pad_path);
    broadcast_record removal(pad_path);
    // Sent, as the system sends its broadcasts: a message that carries a record cannot be posted.
    EXPECT_EQ(send_change(window, DBT_DEVICEARRIVAL, arrival), TRUE);
    EXPECT_EQ(send_change(window, DBT_DEVICEREMOVECOMPLETE, removal), TRUE);
    const std::vector<heard_notice> got = heard.wait_for(2);
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].kind, notice::arrived);
    EXPECT_EQ(got[0].path, pad_path);
    EXPECT_EQ(got[1].kind, notice::removed);
    EXPECT_EQ(got[1].path, pad_path);
    EXPECT_EQ(got[0].thread, window_thread);
    EXPECT_EQ(got[1].thread, window_thread);
}

TEST_F(NoticeWindow, OtherEventsRecordsAndMessagesAreAnsweredAndIgnored) {
    notices().start(heard.handler());
    const HWND window = wait_for_window();
    ASSERT_NE(window, nullptr);
    broadcast_record record("\\\\?\\hid#ignored");
    broadcast_record volume("\\\\?\\hid#volume", DBT_DEVTYP_VOLUME);
    broadcast_record unnamed("");
    for (const WPARAM code : {WPARAM{DBT_DEVICEQUERYREMOVE}, WPARAM{DBT_DEVICEQUERYREMOVEFAILED},
                              WPARAM{DBT_DEVICEREMOVEPENDING}, WPARAM{DBT_DEVICETYPESPECIFIC},
                              WPARAM{DBT_CUSTOMEVENT}, WPARAM{DBT_DEVNODES_CHANGED}}) {
        EXPECT_EQ(send_change(window, code, record), TRUE) << code;
    }
    EXPECT_EQ(send_change(window, DBT_DEVICEARRIVAL, volume), TRUE);
    EXPECT_EQ(send_change(window, DBT_DEVICEARRIVAL, unnamed), TRUE);
    EXPECT_EQ(SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0), TRUE);
    EXPECT_EQ(SendMessageA(window, WM_USER + 5, 0, 0), 1);
    EXPECT_EQ(SendMessageA(window, WM_PAINT, 0, 0), 1);
    // A notice that counts, after the others: once it is heard, they have all been handled.
    broadcast_record fence("\\\\?\\hid#fence");
    EXPECT_EQ(send_change(window, DBT_DEVICEARRIVAL, fence), TRUE);
    const std::vector<heard_notice> got = heard.wait_for(1);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].path, "\\\\?\\hid#fence");
    EXPECT_TRUE(IsWindow(window));
}

TEST_F(NoticeWindow, ACloseMessageEndsTheWindowAndItsThread) {
    notices().start(heard.handler());
    const HWND window = wait_for_window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessageA(window, WM_CLOSE, 0, 0), 0);
    EXPECT_FALSE(IsWindow(window));
    stop_notices();  // the thread has ended or ends: stop waits for it and no more
    EXPECT_EQ(notice_window(), nullptr);
}

// The notice thread, opened while it runs, so that its end can be seen.
HANDLE open_window_thread(HWND window) {
    const HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, GetWindowThreadProcessId(window, nullptr));
    EXPECT_NE(thread, nullptr) << GetLastError();
    return thread;
}

bool has_ended(HANDLE thread) {
    const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

TEST_F(NoticeWindow, StopEndsTheThreadLeavesNoWindowNorHandleAndStartWorksAgain) {
    constexpr int rounds = 10;
    int settled = -1;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        notices().start(heard.handler());
        const HWND window = wait_for_window();
        ASSERT_NE(window, nullptr);
        const HANDLE thread = open_window_thread(window);
        stop_notices();
        EXPECT_EQ(notice_window(), nullptr);
        EXPECT_FALSE(IsWindow(window));
        EXPECT_TRUE(has_ended(thread));  // stop has waited for it
        if (round == 1) {
            settled = win32_test::open_handle_count();
        }
    }
    // Nothing gathers from round to round. The system opens a handle of its own now and then
    // during the first windows of a new Wine server; a leak would show in every round.
    EXPECT_LT(win32_test::open_handle_count() - settled, 3);
}

TEST_F(NoticeWindow, AStopRightAfterTheStartEndsTheThreadWhereverItWas) {
    notices().start(heard.handler());  // warm: the first window starts threads of the system's
    ASSERT_NE(wait_for_window(), nullptr);
    stop_notices();
    const int threads = win32_test::thread_count();
    for (int round = 0; round < 20; ++round) {
        notices().start(heard.handler());
        stop_notices();
        EXPECT_EQ(notice_window(), nullptr);
    }
    // Each notice thread was waited for, wherever it was in setting up its window.
    EXPECT_EQ(win32_test::thread_count(), threads);
}

TEST_F(NoticeWindow, AStartWhileRunningChangesNothing) {
    notices().start(heard.handler());
    const HWND window = wait_for_window();
    ASSERT_NE(window, nullptr);
    notices().start(heard.handler());
    EXPECT_EQ(notice_window(), window);
    stop_notices();
    stop_notices();  // a second stop finds nothing to stop
    EXPECT_EQ(notice_window(), nullptr);
}

// The stop does not wait for its own thread.
TEST_F(NoticeWindow, AHandlerMayStopTheNotices) {
    const platform::event_ptr stopped = platform::event_create(true);
    notices().start([&](notice, const std::string &) {
        notices().stop();  // on the notice thread itself
        platform::event_set(stopped.get());
    });
    const HWND window = wait_for_window();
    ASSERT_NE(window, nullptr);
    broadcast_record record("\\\\?\\hid#stop");
    // Sent from a thread of its own, so that a stop that waits for itself shows as a hang there.
    win32_test::run_within_limit("the send",
                                 [&] { return send_change(window, DBT_DEVICEARRIVAL, record); });
    EXPECT_TRUE(platform::event_is_set(stopped.get()));
    EXPECT_TRUE(test::eventually([] { return notice_window() == nullptr; }));
    // And the notices start again.
    notices().start(heard.handler());
    EXPECT_NE(wait_for_window(), nullptr);
}

// Whether this program runs under Wine, which says so through an entry point of its ntdll.
bool under_wine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

// The system's broadcasts for a pad that comes and goes. Wine sends them in the wide form only,
// even to a window registered with RegisterDeviceNotificationA, where Windows sends the 8-bit one;
// read as 8-bit text, as the notice window reads its records, the name ends after its first
// character there. So under Wine only an arrival once the pad is plugged in and a removal once it
// is unplugged are looked for, and no other program may plug pads in meanwhile: nothing else tells
// this pad's notices from theirs.
TEST(NoticeWindowOnUhid, APadsArrivalAndRemovalReachTheHandlerOnTheNoticeThread) {
    SKIP_WITHOUT_UHID();
    listener heard;
    notices().start(heard.handler());
    const HWND window = wait_for_window();
    ASSERT_NE(window, nullptr);
    const DWORD window_thread = GetWindowThreadProcessId(window, nullptr);
    // The notices of this pad from the index on (an earlier pad's removal may still come).
    const auto find = [&](notice kind, std::size_t from) {
        const std::vector<heard_notice> got = heard.so_far();
        for (std::size_t i = from; i < got.size(); ++i) {
            if (got[i].kind == kind) {
                return std::optional<heard_notice>(got[i]);
            }
        }
        return std::optional<heard_notice>();
    };

    auto device = std::make_unique<sim::uhid_pad>(std::make_shared<sim::pad>());
    ASSERT_TRUE(device->created()) << GetLastError();
    const std::string path = virtual_pad::path_of(*device);
    ASSERT_FALSE(path.empty()) << virtual_pad::unlisted(*device);
    std::optional<heard_notice> arrival;
    EXPECT_TRUE(test::eventually([&] { return (arrival = find(notice::arrived, 0)).has_value(); },
                                 virtual_pad::listing_limit))
        << "no arrival";

    const std::size_t before_unplug = heard.so_far().size();
    virtual_pad::unplug(*device);
    std::optional<heard_notice> removal;
    EXPECT_TRUE(test::eventually(
        [&] { return (removal = find(notice::removed, before_unplug)).has_value(); },
        virtual_pad::listing_limit))
        << "no removal";
    stop_notices();
    ASSERT_TRUE(arrival && removal);
    EXPECT_EQ(arrival->thread, window_thread);
    EXPECT_EQ(removal->thread, window_thread);
    if (!under_wine()) {
        // The system's case for the path may differ from the listing's.
        EXPECT_EQ(virtual_pad::lower(arrival->path), virtual_pad::lower(path));
        EXPECT_EQ(virtual_pad::lower(removal->path), virtual_pad::lower(path));
    }
}

// The notice window as the local transport runs it: a removal wakes the readers of the devices
// at that path before each listener hears of it.
struct told {
    std::int32_t flag;
    std::string path;
    bool reader_woken;
};
std::mutex told_lock;
std::vector<told> told_listener;  // guarded by told_lock
test::signal_counter listener_told;
kelvane_device *watched = nullptr;

void listen(std::int32_t flag, const char *path) {
    const bool woken = platform::event_is_set(watched->close_event.get());
    {
        const std::lock_guard guard(told_lock);
        told_listener.push_back({flag, path, woken});
    }
    listener_told.notify();
}

// A device standing open on the open device list, as an open pad of any transport does.
struct listed_device {
    explicit listed_device(const char *path) {
        device.path = path;
        device.transport = &transport;
        device.is_open = 1;
        device.close_event = platform::event_create(false);
        open_device_list_add(&device);
    }
    ~listed_device() { open_device_list_remove(&device); }
    listed_device(const listed_device &) = delete;
    listed_device &operator=(const listed_device &) = delete;

    test::stand_in_transport transport{"MSRDP"};
    kelvane_device device;
};

TEST(NoticeWindowOfTheLocalTransport, ARemovalWakesTheReadersAtItsPathBeforeTheListenersHear) {
    ASSERT_TRUE(local_start());
    listed_device pad(pad_path);
    listed_device other(
        "\\\\?\\hid#vid_7a3e&pid_0001#7&1a2b3c&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    watched = &pad.device;
    ASSERT_TRUE(add_device_change_listener(listen));
    const HWND window = wait_for_window();
    ASSERT_NE(window, nullptr);

    broadcast_record arrival(pad_path);
    broadcast_record removal(pad_path);
    EXPECT_EQ(send_change(window, DBT_DEVICEARRIVAL, arrival), TRUE);
    ASSERT_TRUE(listener_told.wait_for(1));
    EXPECT_FALSE(platform::event_is_set(pad.device.close_event.get()));
    EXPECT_EQ(send_change(window, DBT_DEVICEREMOVECOMPLETE, removal), TRUE);
    ASSERT_TRUE(listener_told.wait_for(2));
    {
        const std::lock_guard guard(told_lock);
        ASSERT_EQ(told_listener.size(), 2U);
        EXPECT_EQ(told_listener[0].flag, 0);
        EXPECT_EQ(told_listener[0].path, pad_path);
        EXPECT_FALSE(told_listener[0].reader_woken);
        EXPECT_EQ(told_listener[1].flag, 1);
        EXPECT_EQ(told_listener[1].path, pad_path);
        EXPECT_TRUE(told_listener[1].reader_woken);
    }
    EXPECT_FALSE(platform::event_is_set(other.device.close_event.get()));

    EXPECT_TRUE(local_stop());
    EXPECT_EQ(notice_window(), nullptr);
}

}  // namespace
