/*
 * Carries out one command against a loaded module: listing pads, printing a pad's information,
 * capturing a signature, sending a picture or clearing the display. run_command picks the function
 * by the command's name; apart from listing, each works on a session that a guard frees on every
 * return. In a capture, the pen and button callbacks fill one global state under its lock, while
 * capture_signature waits on it until a button, an interrupt or the pad's leaving ends the wait.
 * It then closes the session and, unless the pad has gone, writes the strokes.
 */
#include "zeva_commands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zeva_drawing.h"

namespace zeva {
namespace {

// Shared by the callbacks, interrupt_capture and the waiting capture; lock guards the other data
// here. While in_stroke is true, drawn is not empty and its last stroke is the one being extended.
struct capture_state {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    strokes drawn;
    bool in_stroke = false;
};
// Global because the callbacks ignore their user value and reach the state directly. Nothing
// resets it, so it serves one capture per process.
capture_state capture;

void ZEVA_CALL print_error(std::uintptr_t, std::int32_t, const char *text) {
    const std::size_t length = std::strlen(text);
    // Adds a line break when the text has none; the length test comes first so that an empty text
    // is not indexed before its start.
    std::fprintf(stderr, "zeva: the module reports: %s%s", text,
                 length > 0 && text[length - 1] == '\n' ? "" : "\n");
}

// Groups pen events into strokes. The first down event after an up starts a stroke, further ones
// extend it, and an up ends it without adding its own point. Down (1,1), down (2,2), up, down
// (5,5) gives two strokes, of two points and of one.
void ZEVA_CALL print_pen(std::uintptr_t, std::uint32_t number, std::int32_t x, std::int32_t y,
                         std::int32_t pen_state, std::int32_t) {
    const std::lock_guard guard(capture.lock);
    std::printf("pen %4u  x %5d  y %5d  %s\n", number, x, y, pen_state != 0 ? "down" : "up");
    std::fflush(stdout);
    if (pen_state == 0) {
        capture.in_stroke = false;
        return;
    }
    if (!capture.in_stroke) {
        capture.drawn.emplace_back();
        capture.in_stroke = true;
    }
    capture.drawn.back().emplace_back(x, y);
}

// Sets done under the lock, so that the waiting capture cannot test it, miss the change and then
// sleep through the notification.
void ZEVA_CALL finish_on_button(std::uintptr_t, std::int32_t region, std::int32_t, std::int32_t) {
    {
        const std::lock_guard guard(capture.lock);
        std::printf("button %d released\n", region);
        std::fflush(stdout);
        capture.done = true;
    }
    capture.finished.notify_all();
}

// An empty pad path goes to the module as null, and an argument error then reads "no pad found".
// The reason for a failure is printed here, so callers just return on null; a session returned is
// theirs to free.
zeva_session *create_session(const module_api &api, const options &opts) {
    zeva_session *session = nullptr;
    const std::int32_t status =
        api.create_session(opts.pad.empty() ? nullptr : opts.pad.c_str(), &session);
    if (status == ZEVA_ERROR_ARGUMENT) {
        std::fprintf(stderr, "zeva: %s\n",
                     opts.pad.empty() ? "no pad found" : "no pad with that path");
    } else if (status != ZEVA_OK) {
        std::fprintf(stderr, "zeva: the pad could not be opened (status %d)\n", status);
    }
    return status == ZEVA_OK ? session : nullptr;
}

// A session that goes with its scope.
class session_guard {
  public:
    // Accepts null, so the result of create_session can be wrapped first and tested afterwards.
    session_guard(const module_api &api, zeva_session *session) : api_(api), session_(session) {}
    ~session_guard() {
        if (session_ != nullptr) {
            api_.free_session(session_);
        }
    }
    // A copy would free the same session twice.
    session_guard(const session_guard &) = delete;
    session_guard &operator=(const session_guard &) = delete;
    zeva_session *get() const { return session_; }

  private:
    // Held by reference, so the module_api must outlive the guard.
    const module_api &api_;
    zeva_session *session_;
};

// A string information code: its text, or the status that the module answered.
struct info_text {
    std::int32_t status;
    std::string text;
};

// The text ends at the first zero byte in the buffer. After a failed call it is empty, whatever
// the module left there.
info_text info_string(const module_api &api, zeva_session *session, std::int32_t code) {
    char buffer[1024] = {};
    const std::int32_t status = api.get_info_string(session, code, buffer, sizeof buffer);
    return {status, status == ZEVA_OK ? std::string(buffer) : std::string()};
}

std::string shown(const info_text &info) {
    if (info.status == ZEVA_ERROR_NOT_SUPPORTED) {
        return "(not supported)";
    }
    return info.status == ZEVA_OK ? info.text : "(status " + std::to_string(info.status) + ")";
}

// Pad texts are bytes from the pad; JSON output must stay valid whatever they hold.
void print_json(const nlohmann::json &value) {
    // The replace handler substitutes bytes that are not valid UTF-8; the default one would throw
    // on them.
    const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
}

// A pad as the module lists it: a description (lines of "name = value") and the path that a
// session is created with.
struct listed_pad {
    std::string description;
    std::string path;
};

// The pads that the module lists now; the listing's status.
std::int32_t list_now(const module_api &api, std::vector<listed_pad> &pads) {
    char **block = nullptr;
    std::int32_t count = 0;
    const std::int32_t status = api.get_device_list(&block, &count);
    if (status != ZEVA_OK) {
        return status;
    }
    // Cleared after the status check, so a failed listing leaves the caller's earlier list as it
    // was.
    pads.clear();
    for (std::int32_t i = 0; i < count; ++i) {
        // The block alternates description and path: the second pad (i = 1) has them at 2 and 3.
        // Both are copied into strings before the block is freed.
        pads.push_back({block[2 * i], block[2 * i + 1]});
    }
    api.free_device_list(block);
    return status;
}

// Finding no pad is a success: it prints "0 pads found", or an empty array in JSON.
int list_pads(const module_api &api, const options &opts) {
    std::vector<listed_pad> pads;
    if (const std::int32_t status = list_now(api, pads); status != ZEVA_OK) {
        std::fprintf(stderr, "zeva: listing the pads failed (status %d)\n", status);
        return exit_failure;
    }
    if (opts.json) {
        nlohmann::json entries = nlohmann::json::array();
        for (const listed_pad &pad : pads) {
            std::string description = pad.description;
            while (!description.empty() && description.back() == '\n') {
                description.pop_back();
            }
            entries.push_back({{"description", description}, {"path", pad.path}});
        }
        print_json({{"pads", entries}});
    } else {
        std::printf("%zu pad%s found\n", pads.size(), pads.size() == 1 ? "" : "s");
        for (const listed_pad &pad : pads) {
            // The description's own last line break is what puts "Path" on a new line; the JSON
            // form strips it.
            std::printf("\n%sPath = %s\n", pad.description.c_str(), pad.path.c_str());
        }
    }
    return exit_ok;
}

// A row of the tables that show_info walks; the order of the rows is the order of the output.
struct named_code {
    std::int32_t code;
    const char *name;
};

constexpr named_code int_codes[] = {{ZEVA_INFO_DEVICE_KIND, "device kind"},
                                    {ZEVA_INFO_FLAG_4, "flag 4"},
                                    {ZEVA_INFO_VALUE_5, "value 5"},
                                    {ZEVA_INFO_VALUE_6, "value 6"},
                                    {ZEVA_INFO_FLAG_8, "flag 8"},
                                    {ZEVA_INFO_HAS_DISPLAY, "has display"},
                                    {ZEVA_INFO_DISPLAY_BYTE5, "display byte 5"},
                                    {ZEVA_INFO_VALUE_24, "value 24"},
                                    {ZEVA_INFO_COLOR_MASK, "colour mask"},
                                    {ZEVA_INFO_FLAG_26, "flag 26"},
                                    {ZEVA_INFO_VALUE_27, "value 27"}};
// Two rows share the name "display area", so the code is what tells them apart.
constexpr named_code rect_codes[] = {{ZEVA_INFO_SIGNING_AREA, "signing area"},
                                     {ZEVA_INFO_DISPLAY_AREA, "display area"},
                                     {ZEVA_INFO_DISPLAY_AREA_28, "display area"}};
constexpr named_code string_codes[] = {{ZEVA_INFO_PRODUCT_NAME, "product name"},
                                       {ZEVA_INFO_MANUFACTURER, "manufacturer"},
                                       {ZEVA_INFO_IMAGE_FORMATS, "image formats"},
                                       {ZEVA_INFO_STRING_40, "string 40"}};

int show_info(const module_api &api, const options &opts) {
    const session_guard session(api, create_session(api, opts));
    if (session.get() == nullptr) {
        return exit_failure;
    }
    // Each entry: the code, its name, the module's status and, when that is 0, the value.
    nlohmann::json entries = nlohmann::json::array();
    // Records a code even when the module refuses it: the status is kept and the value becomes
    // null.
    const auto entry = [&](const named_code &named, std::int32_t status, nlohmann::json value) {
        nlohmann::json item = {{"code", named.code}, {"name", named.name}, {"status", status}};
        item["value"] = status == ZEVA_OK ? std::move(value) : nlohmann::json();
        entries.push_back(std::move(item));
    };
    for (const named_code &named : int_codes) {
        std::int32_t value = 0;
        const std::int32_t status = api.get_info_int(session.get(), named.code, &value);
        entry(named, status, value);
        if (!opts.json && status == ZEVA_OK) {
            // The cast lets a negative value print as its bits: -1 shows as "-1 (0xFFFFFFFF)".
            std::printf("%3d  %-16s %d (0x%X)\n", named.code, named.name, value,
                        static_cast<unsigned>(value));
        }
    }
    for (const named_code &named : rect_codes) {
        std::int32_t rect[4] = {};
        const std::int32_t status = api.get_info_rect(session.get(), named.code, rect);
        // The braces make a JSON array in the module's order, both x bounds and then both y
        // bounds: 0, 800, 0, 480 prints as "x 0 to 800, y 0 to 480".
        entry(named, status, {rect[0], rect[1], rect[2], rect[3]});
        if (!opts.json && status == ZEVA_OK) {
            std::printf("%3d  %-16s x %d to %d, y %d to %d\n", named.code, named.name, rect[0],
                        rect[1], rect[2], rect[3]);
        }
    }
    for (const named_code &named : string_codes) {
        const info_text info = info_string(api, session.get(), named.code);
        entry(named, info.status, info.text);
        if (!opts.json) {
            // Unlike the numbers and areas above, a string that failed is printed too, with shown
            // giving its status.
            std::printf("%3d  %-16s %s\n", named.code, named.name, shown(info).c_str());
        }
    }
    if (opts.json) {
        print_json({{"path", opts.pad}, {"info", entries}});
    }
    return exit_ok;
}

// Takes opts by value because it fills in the pad's path. If the listing fails or is empty, the
// path stays empty and create_session reports the outcome.
int capture_signature(const module_api &api, options opts) {
    // The pad by its path, so that its leaving can be seen in the list.
    std::vector<listed_pad> pads;
    if (opts.pad.empty() && list_now(api, pads) == ZEVA_OK && !pads.empty()) {
        opts.pad = pads.front().path;
    }
    const session_guard session(api, create_session(api, opts));
    if (session.get() == nullptr) {
        return exit_failure;
    }
    std::printf("session on %s (%s)\n", opts.pad.c_str(),
                shown(info_string(api, session.get(), ZEVA_INFO_PRODUCT_NAME)).c_str());
    std::int32_t area[4] = {};
    if (api.get_info_rect(session.get(), ZEVA_INFO_SIGNING_AREA, area) == ZEVA_OK) {
        std::printf("signing area: x %d to %d, y %d to %d\n", area[0], area[1], area[2], area[3]);
    }
    // Set before the session is opened, so the callbacks are in place for its first event.
    api.set_callback(session.get(), print_pen, finish_on_button, print_error, 1);
    api.open(session.get());
    // Only now: the module hands the host no pen event from before the session was opened.
    std::printf("sign on the pad, then lift the pen on a button (Ctrl-C ends too)\n");
    std::fflush(stdout);

    // The module tells the host nothing when a pad goes while it is read, so the list is looked
    // at about once a second: a pad that has left it is gone (a failed listing tells nothing).
    bool pad_gone = false;
    {
        std::unique_lock guard(capture.lock);
        // Wakes at once when done is set, otherwise after a second with done still false, which
        // leads to a look at the list.
        while (!capture.finished.wait_for(guard, std::chrono::seconds(1),
                                          [] { return capture.done; })) {
            // The listing runs without the lock, so the callbacks can go on recording meanwhile.
            guard.unlock();
            pad_gone = list_now(api, pads) == ZEVA_OK &&
                       std::none_of(pads.begin(), pads.end(),
                                    [&](const listed_pad &pad) { return pad.path == opts.pad; });
            guard.lock();
            // done is tested again because a button or an interrupt may have come during the
            // listing. It then wins over a missing pad: pad_gone is reset below, the wait ends and
            // the strokes are written.
            if (pad_gone && !capture.done) {
                break;
            }
            pad_gone = false;
        }
    }
    // The lock is released by now; the callbacks take it, so a close that waits for a running
    // callback could not finish while it was held.
    api.close(session.get());
    if (pad_gone) {
        std::fprintf(stderr, "zeva: the pad %s was unplugged; nothing written\n", opts.pad.c_str());
        return exit_failure;
    }

    const std::lock_guard guard(capture.lock);
    std::size_t points = 0;
    for (const auto &stroke : capture.drawn) {
        points += stroke.size();
    }
    std::printf("captured %zu stroke%s, %zu points\n", capture.drawn.size(),
                capture.drawn.size() == 1 ? "" : "s", points);
    // Reached even with no strokes drawn; a false result from write_picture becomes the exit
    // status.
    if (!write_picture(opts.output, capture.drawn)) {
        return exit_failure;
    }
    std::printf("wrote %s\n", opts.output.c_str());
    return exit_ok;
}

// Reads the whole file before creating a session, so an unreadable file ends the command without
// touching the pad. The bytes are sent unchanged.
int show_image(const module_api &api, const options &opts) {
    std::ifstream in(opts.file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zeva: cannot read %s\n", opts.file.c_str());
        return exit_failure;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    const session_guard session(api, create_session(api, opts));
    if (session.get() == nullptr) {
        return exit_failure;
    }
    const std::int32_t status =
        api.set_image(session.get(), bytes.data(), static_cast<std::int32_t>(bytes.size()));
    if (status == ZEVA_ERROR_NOT_SUPPORTED) {
        std::fprintf(stderr, "zeva: the pad has no display\n");
        return exit_failure;
    }
    if (status != ZEVA_OK) {
        std::fprintf(stderr, "zeva: the picture could not be sent (status %d)\n", status);
        return exit_failure;
    }
    std::printf("sent %s (%zu bytes) to the pad\n", opts.file.c_str(), bytes.size());
    return exit_ok;
}

int clear_display(const module_api &api, const options &opts) {
    const session_guard session(api, create_session(api, opts));
    if (session.get() == nullptr) {
        return exit_failure;
    }
    api.clear_image(session.get());
    std::printf("display cleared\n");
    return exit_ok;
}

}  // namespace

// The module's failures are told through the error callback, which needs a registration before
// the first session exists: the session argument of ZEVA_SetCallback is only checked for
// presence.
void register_error_callback(const module_api &api) {
    // Static, so the address stays valid after this function returns.
    static int placeholder;
    api.set_callback(reinterpret_cast<zeva_session *>(&placeholder), nullptr, nullptr, print_error,
                     1);
}

// Ends a capture as a button does, so what was drawn so far is still written. If it runs before
// the wait begins, done stays set and the wait returns at once. It locks a mutex, so it belongs on
// an ordinary thread, not inside a signal handler.
void interrupt_capture() {
    {
        const std::lock_guard guard(capture.lock);
        std::printf("interrupted\n");
        capture.done = true;
    }
    capture.finished.notify_all();
}

// A command that matches none of the tests clears the display, so a new command needs its own test
// before the last line.
int run_command(const module_api &api, const options &opts) {
    if (opts.command == "list") {
        return list_pads(api, opts);
    }
    if (opts.command == "info") {
        return show_info(api, opts);
    }
    if (opts.command == "capture") {
        return capture_signature(api, opts);
    }
    if (opts.command == "show") {
        return show_image(api, opts);
    }
    return clear_display(api, opts);
}

}  // namespace zeva
