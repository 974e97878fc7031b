// zeva: a small host for the signature-pad access module. `zeva --help` and zeva(1) tell its use.
//
// It loads the module file by name, as any host does: beside this program when it is there (a
// build tree, the Windows zip), otherwise through the system's search (an installed module).
// --simulated loads the module's simulated form, whose built-in pad signs by itself.

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zeva.h"
#include "zeva_system.h"

namespace {

// The file names of this build's module and of its simulated form, and where an installed zeva
// finds the simulated form, relative to its own folder.
const char *const module_file = KELVANE_MODULE_FILE;
const char *const simulated_module_file = KELVANE_SIMULATED_MODULE_FILE;
const char *const installed_simulated_folder = KELVANE_INSTALLED_SIMULATED_FOLDER;
const char *const package_version = KELVANE_VERSION;

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// Each pointer takes its type from the declaration in zeva.h through an unevaluated decltype, so
// the program needs the header but no link to the module. load fills the table before anything is
// called through it, and it has to outlive the sessions made from it, because session_guard keeps
// a reference to it.
struct module_api {
    decltype(&ZEVA_GetVersion) get_version;
    decltype(&ZEVA_Initialize) initialize;
    decltype(&ZEVA_GetDeviceList) get_device_list;
    decltype(&ZEVA_FreeDeviceList) free_device_list;
    decltype(&ZEVA_CreateSession) create_session;
    decltype(&ZEVA_FreeSession) free_session;
    decltype(&ZEVA_SetCallback) set_callback;
    decltype(&ZEVA_GetInfoInt) get_info_int;
    decltype(&ZEVA_GetInfoRect) get_info_rect;
    decltype(&ZEVA_GetInfoString) get_info_string;
    decltype(&ZEVA_Open) open;
    decltype(&ZEVA_Close) close;
    decltype(&ZEVA_SetImage) set_image;
    decltype(&ZEVA_ClearImage) clear_image;
};

// parse fills this from the command line, and the defaults stand for options that were not given.
// An empty module leaves the choice of file to module_path, and file is set for the show command
// alone.
struct options {
    std::string module;
    bool simulated = false;
    std::string pad;  // empty: the first pad
    std::string output = "signature.svg";
    bool json = false;
    std::string command;
    std::string file;
};

const char *const usage_text =
    "usage: zeva [OPTION]... COMMAND\n"
    "Use signature pads through the signature-pad access module.\n"
    "\n"
    "Commands:\n"
    "  list           list the pads that can be reached, with their paths\n"
    "  info           show every information code of a pad\n"
    "  capture        print the pen and button events of a signature until the pen is lifted\n"
    "                 on a button (or Ctrl-C), then draw the strokes into a picture\n"
    "  show FILE      show an image file (BMP) on the pad's display\n"
    "  clear          clear the pad's display\n"
    "\n"
    "Options:\n"
    "  -p, --pad PATH       use the pad with this path (as `list` prints it); default: the first\n"
    "  -o, --output FILE    capture into FILE, PNG if it ends in .png, else SVG\n"
    "                       (default: signature.svg)\n"
    "  -j, --json           list and info: print JSON for scripts\n"
    "  -s, --simulated      load the module's simulated form, whose built-in pad signs by itself\n"
    "  -m, --module FILE    load this module file\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 on a failure (no pad, the pad gone, a file that cannot be read\n"
    "or written), 2 on a usage error.\n";

// Prints the message and hands back the usage status, so that parse can report and end in one
// return statement.
int usage_error(const char *what) {
    std::fprintf(stderr, "zeva: %s\nTry 'zeva --help' for more information.\n", what);
    return exit_usage;
}

// F is deduced from the table's field, so the cast gives the address that field's declared type.
// The compiler cannot compare the name with the field: a wrong pairing would build and then call a
// function with the wrong signature.
template <typename F>
bool bind(void *library, const char *name, F &function) {
    function = reinterpret_cast<F>(zeva::module_function(library, name));
    if (function == nullptr) {
        std::fprintf(stderr, "zeva: the module has no %s\n", name);
        return false;
    }
    return true;
}

// Fills api, or prints the reason and returns false. The chain of && stops at the first missing
// function, so one name is reported and the later fields stay unset; after a failure the table
// must not be used.
bool load(const std::string &path, module_api &api) {
    std::string error;
    // The handle is not kept beyond this function. The pointers in api are used until the program
    // ends, so the module has to stay loaded and there is no matching unload.
    void *library = zeva::load_module(path, error);
    if (library == nullptr) {
        std::fprintf(stderr, "zeva: cannot load %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return bind(library, "ZEVA_GetVersion", api.get_version) &&
           bind(library, "ZEVA_Initialize", api.initialize) &&
           bind(library, "ZEVA_GetDeviceList", api.get_device_list) &&
           bind(library, "ZEVA_FreeDeviceList", api.free_device_list) &&
           bind(library, "ZEVA_CreateSession", api.create_session) &&
           bind(library, "ZEVA_FreeSession", api.free_session) &&
           bind(library, "ZEVA_SetCallback", api.set_callback) &&
           bind(library, "ZEVA_GetInfoInt", api.get_info_int) &&
           bind(library, "ZEVA_GetInfoRect", api.get_info_rect) &&
           bind(library, "ZEVA_GetInfoString", api.get_info_string) &&
           bind(library, "ZEVA_Open", api.open) && bind(library, "ZEVA_Close", api.close) &&
           bind(library, "ZEVA_SetImage", api.set_image) &&
           bind(library, "ZEVA_ClearImage", api.clear_image);
}

// The module file to load: the one beside this program when there is one; otherwise an installed
// module, by name through the system's search, its simulated form from the package's own folder.
std::string module_path(const options &opts) {
    // A file given with --module wins over everything else, including --simulated.
    if (!opts.module.empty()) {
        return opts.module;
    }
    const std::string folder = zeva::program_folder() + zeva::path_separator();
    const char *const name = opts.simulated ? simulated_module_file : module_file;
    std::error_code error;
    // The overload with an error_code does not throw: a folder that cannot be examined counts as
    // having no module, and the choice falls through to the installed one.
    if (std::filesystem::exists(folder + name, error)) {
        return folder + name;
    }
    return opts.simulated ? folder + installed_simulated_folder + zeva::path_separator() + name
                          : name;
}

// One stroke: the points while the pen was down.
using point = std::pair<std::int32_t, std::int32_t>;
using strokes = std::vector<std::vector<point>>;

// Shared between the module's callbacks, the interrupt handler and capture_signature, so each
// access goes through lock. It is global because the callbacks and the handler are handed no
// pointer to it. Once done is set it stays set, so an end that comes before the wait begins is
// still seen.
struct capture_state {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    strokes drawn;
    // True only after print_pen has added a stroke to drawn, which is what makes its use of
    // drawn.back() valid.
    bool in_stroke = false;
};
capture_state capture;

// Ends the message with exactly one line break of its own only when the text lacks one. The length
// test comes first because an empty text has no last character to look at.
void ZEVA_CALL print_error(std::uintptr_t, std::int32_t, const char *text) {
    const std::size_t length = std::strlen(text);
    std::fprintf(stderr, "zeva: the module reports: %s%s", text,
                 length > 0 && text[length - 1] == '\n' ? "" : "\n");
}

// Turns the stream of pen events into strokes. The first event with the pen down opens a stroke,
// further ones extend it, and an event with the pen up ends it without adding its point. For
// example down, down, up, down gives two strokes, of two points and one point.
void ZEVA_CALL print_pen(std::uintptr_t, std::uint32_t number, std::int32_t x, std::int32_t y,
                         std::int32_t pen_state, std::int32_t) {
    const std::lock_guard guard(capture.lock);
    std::printf("pen %4u  x %5d  y %5d  %s\n", number, x, y, pen_state != 0 ? "down" : "up");
    // Output to a pipe or file is buffered in blocks, so without the flush a reader would not see
    // the events as they happen.
    std::fflush(stdout);
    if (pen_state == 0) {
        capture.in_stroke = false;
        return;
    }
    if (!capture.in_stroke) {
        // The stroke is created with its first point rather than when the pen goes up, so drawn
        // holds no empty strokes, and repeated pen-up events add nothing.
        capture.drawn.emplace_back();
        capture.in_stroke = true;
    }
    capture.drawn.back().emplace_back(x, y);
}

// A released button ends the capture, whichever region it is. The flag is set under the lock, so
// the waiting thread cannot miss it between testing the flag and going to sleep; the notification
// comes after the lock is released, so the woken thread can take it at once.
void ZEVA_CALL finish_on_button(std::uintptr_t, std::int32_t region, std::int32_t, std::int32_t) {
    {
        const std::lock_guard guard(capture.lock);
        std::printf("button %d released\n", region);
        std::fflush(stdout);
        capture.done = true;
    }
    capture.finished.notify_all();
}

// The module's failures are told through the error callback, which needs a registration before
// the first session exists: the session argument of ZEVA_SetCallback is only checked for
// presence.
void register_error_callback(const module_api &api) {
    // Static, so that the address stays valid after this function returns.
    static int placeholder;
    api.set_callback(reinterpret_cast<zeva_session *>(&placeholder), nullptr, nullptr, print_error,
                     1);
}

// Returns the new session, or null after printing why, so callers need only end with a failure
// status. An empty pad option is passed as a null path, which asks for the first pad.
// ZEVA_ERROR_ARGUMENT is read as a pad that was not found, and the wording depends on whether a
// path was given.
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
    // A null session is accepted, so a caller can wrap the result of create_session directly and
    // test get() afterwards. Only a reference to api is kept, so the table must live longer than
    // the guard.
    session_guard(const module_api &api, zeva_session *session) : api_(api), session_(session) {}
    ~session_guard() {
        if (session_ != nullptr) {
            api_.free_session(session_);
        }
    }
    // A copy would free the same session a second time.
    session_guard(const session_guard &) = delete;
    session_guard &operator=(const session_guard &) = delete;
    zeva_session *get() const { return session_; }

  private:
    const module_api &api_;
    zeva_session *session_;
};

// A string information code: its text, or the status that the module answered.
struct info_text {
    std::int32_t status;
    std::string text;
};

// The text is taken from the buffer only when the status is ZEVA_OK; otherwise it is empty and the
// status tells why. The buffer's size goes with the call, so the text and its terminator have 1024
// bytes to fit in.
info_text info_string(const module_api &api, zeva_session *session, std::int32_t code) {
    char buffer[1024] = {};
    const std::int32_t status = api.get_info_string(session, code, buffer, sizeof buffer);
    return {status, status == ZEVA_OK ? std::string(buffer) : std::string()};
}

// For people, not scripts: a status takes the place of the missing text, so a failed code still
// shows something on its line.
std::string shown(const info_text &info) {
    if (info.status == ZEVA_ERROR_NOT_SUPPORTED) {
        return "(not supported)";
    }
    return info.status == ZEVA_OK ? info.text : "(status " + std::to_string(info.status) + ")";
}

// Pad texts are bytes from the pad; JSON output must stay valid whatever they hold.
void print_json(const nlohmann::json &value) {
    // By default dump throws on bytes that are not valid UTF-8. The replace handler writes the
    // Unicode replacement character for them instead, while valid characters outside ASCII stay as
    // they are. The output is indented by two spaces.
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
    pads.clear();
    // The block holds two strings for each pad, the description and then the path: with a count of
    // 2, entries 0 and 1 belong to the first pad and 2 and 3 to the second. They are copied into
    // std::string here, because the block is freed right after the loop.
    for (std::int32_t i = 0; i < count; ++i) {
        pads.push_back({block[2 * i], block[2 * i + 1]});
    }
    api.free_device_list(block);
    return status;
}

int list_pads(const module_api &api, const options &opts) {
    std::vector<listed_pad> pads;
    if (const std::int32_t status = list_now(api, pads); status != ZEVA_OK) {
        std::fprintf(stderr, "zeva: listing the pads failed (status %d)\n", status);
        return exit_failure;
    }
    if (opts.json) {
        // Made an array explicitly, so that with no pads the output has an empty list rather than
        // null.
        nlohmann::json entries = nlohmann::json::array();
        for (const listed_pad &pad : pads) {
            std::string description = pad.description;
            // The description's closing line breaks separate it from the Path line in the text
            // form; in a JSON string they would only be clutter. Breaks between its inner lines
            // are kept.
            while (!description.empty() && description.back() == '\n') {
                description.pop_back();
            }
            entries.push_back({{"description", description}, {"path", pad.path}});
        }
        print_json({{"pads", entries}});
    } else {
        std::printf("%zu pad%s found\n", pads.size(), pads.size() == 1 ? "" : "s");
        for (const listed_pad &pad : pads) {
            std::printf("\n%sPath = %s\n", pad.description.c_str(), pad.path.c_str());
        }
    }
    return exit_ok;
}

// The tables below drive show_info: an entry added to one of them appears in the text and the JSON
// output without further code. The table that holds a code decides which of the module's three
// information calls is used for it.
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
constexpr named_code rect_codes[] = {{ZEVA_INFO_SIGNING_AREA, "signing area"},
                                     {ZEVA_INFO_DISPLAY_AREA, "display area"},
                                     {ZEVA_INFO_DISPLAY_AREA_28, "display area"}};
constexpr named_code string_codes[] = {{ZEVA_INFO_PRODUCT_NAME, "product name"},
                                       {ZEVA_INFO_MANUFACTURER, "manufacturer"},
                                       {ZEVA_INFO_IMAGE_FORMATS, "image formats"},
                                       {ZEVA_INFO_STRING_40, "string 40"}};

// Asks for each code in the three tables and builds the JSON entries along the way, even when text
// is wanted. A code that fails does not end the command; only a missing session does.
int show_info(const module_api &api, const options &opts) {
    const session_guard session(api, create_session(api, opts));
    if (session.get() == nullptr) {
        return exit_failure;
    }
    // Each entry: the code, its name, the module's status and, when that is 0, the value.
    nlohmann::json entries = nlohmann::json::array();
    // An entry is added whatever the status, with a null value when the call failed. A script can
    // thus tell a value of 0 from one that could not be read.
    const auto entry = [&](const named_code &named, std::int32_t status, nlohmann::json value) {
        nlohmann::json item = {{"code", named.code}, {"name", named.name}, {"status", status}};
        item["value"] = status == ZEVA_OK ? std::move(value) : nlohmann::json();
        entries.push_back(std::move(item));
    };
    for (const named_code &named : int_codes) {
        std::int32_t value = 0;
        const std::int32_t status = api.get_info_int(session.get(), named.code, &value);
        entry(named, status, value);
        // In the text form integer and rectangle codes that failed are left out, unlike the string
        // codes further down, which show their status instead.
        if (!opts.json && status == ZEVA_OK) {
            // The cast serves the hexadecimal conversion, which takes an unsigned argument: 255
            // prints as 255 (0xFF) and -1 as -1 (0xFFFFFFFF).
            std::printf("%3d  %-16s %d (0x%X)\n", named.code, named.name, value,
                        static_cast<unsigned>(value));
        }
    }
    for (const named_code &named : rect_codes) {
        std::int32_t rect[4] = {};
        const std::int32_t status = api.get_info_rect(session.get(), named.code, rect);
        // The braces make a JSON array of four numbers, in the order first x, last x, first y,
        // last y, as the text line below also reads them.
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
            std::printf("%3d  %-16s %s\n", named.code, named.name, shown(info).c_str());
        }
    }
    if (opts.json) {
        print_json({{"path", opts.pad}, {"info", entries}});
    }
    return exit_ok;
}

// The strokes' extent in pad units, with a margin, and the width of the line drawn.
struct frame {
    // left and top are the smallest coordinates with the margin already taken off, so they can be
    // negative; width and height include the margin on both sides.
    std::int32_t left, top, width, height, line;
};

// Finds the smallest box around the points and widens it. For x from 100 to 1100 and y from 200 to
// 500 the margin is 1000 / 20 = 50, which gives left 50, top 150, width 1100 and height 400, and
// the line is 1100 / 150 = 7 units wide.
frame frame_of(const strokes &drawn) {
    // These values stand only when there are no points at all: the margin is then 10 and the frame
    // 21 by 21 units, so an empty capture still gives a picture with a real size. The first point
    // overwrites all four.
    std::int32_t min_x = 0, max_x = 1, min_y = 0, max_y = 1;
    bool first = true;
    for (const auto &stroke : drawn) {
        for (const point &p : stroke) {
            min_x = first ? p.first : std::min(min_x, p.first);
            max_x = first ? p.first : std::max(max_x, p.first);
            min_y = first ? p.second : std::min(min_y, p.second);
            max_y = first ? p.second : std::max(max_y, p.second);
            first = false;
        }
    }
    // The floor of 10 units keeps width and height at 20 or more even for a single dot, so the
    // scale computed from the width stays finite.
    const std::int32_t margin = std::max(10, std::max(max_x - min_x, max_y - min_y) / 20);
    const std::int32_t width = max_x - min_x + 2 * margin;
    const std::int32_t height = max_y - min_y + 2 * margin;
    return {min_x - margin, min_y - margin, width, height,
            std::max(1, std::max(width, height) / 150)};
}

// Pictures are 600 pixels wide, their height as the strokes' extent asks.
constexpr std::int32_t picture_width = 600;

// Points are written in pad units exactly as captured. The viewBox is the frame, and the viewer
// does the scaling to the picture's width, so no coordinate is converted here.
bool write_svg(const std::string &path, const strokes &drawn) {
    const frame f = frame_of(drawn);
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "zeva: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // The picture's height keeps the frame's proportions: a frame of 1100 by 400 units gives 600 *
    // 400 / 1100 = 218 pixels. The white rectangle is there because an SVG has no background of
    // its own.
    std::fprintf(file,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"%d %d %d %d\" "
                 "width=\"%d\" height=\"%d\">\n"
                 "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"white\"/>\n",
                 f.left, f.top, f.width, f.height, picture_width,
                 std::max(1, picture_width * f.height / std::max(1, f.width)), f.left, f.top,
                 f.width, f.height);
    for (const auto &stroke : drawn) {
        std::fprintf(file,
                     "<polyline fill=\"none\" stroke=\"black\" stroke-width=\"%d\" "
                     "stroke-linecap=\"round\" stroke-linejoin=\"round\" points=\"",
                     f.line);
        for (std::size_t i = 0; i < stroke.size(); ++i) {
            std::fprintf(file, "%s%d,%d", i == 0 ? "" : " ", stroke[i].first, stroke[i].second);
        }
        std::fprintf(file, "\"/>\n");
    }
    std::fprintf(file, "</svg>\n");
    // Buffered text may reach the disk only on closing, so an error such as a full disk can first
    // show up here.
    if (std::fclose(file) != 0) {
        std::fprintf(stderr, "zeva: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// The strokes drawn black on white, as the SVG shows them: round pens along each segment.
zeva::gray_picture draw(const strokes &drawn) {
    const frame f = frame_of(drawn);
    // Pixels for each pad unit: a frame 1100 units wide gives about 0.545. The same factor serves
    // both axes, which keeps the signature's proportions.
    const double scale = static_cast<double>(picture_width) / std::max(1, f.width);
    zeva::gray_picture picture;
    picture.width = picture_width;
    picture.height = std::max(1, static_cast<int>(std::lround(f.height * scale)));
    // One byte for each pixel, row after row from the top, starting all white; dot below uses the
    // same order when it computes an index.
    picture.pixels.assign(
        static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height), 0xFF);
    // Half the line's width in pixels: a line of 7 units at a scale of 0.545 gives about 1.9. The
    // floor of 0.75 is just above 0.707, the farthest a point can lie from its nearest whole pixel
    // position, so even the thinnest line leaves a mark at each dot.
    const double radius = std::max(0.75, f.line * scale / 2);
    // Blackens the pixels within radius of the centre. The box around the circle is cut to the
    // picture first, so the index stays inside pixels when a dot reaches over the edge.
    const auto dot = [&](double cx, double cy) {
        const int x0 = std::max(0, static_cast<int>(std::floor(cx - radius)));
        const int x1 = std::min(picture.width - 1, static_cast<int>(std::ceil(cx + radius)));
        const int y0 = std::max(0, static_cast<int>(std::floor(cy - radius)));
        const int y1 = std::min(picture.height - 1, static_cast<int>(std::ceil(cy + radius)));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) {
                    picture.pixels[static_cast<std::size_t>(y) *
                                       static_cast<std::size_t>(picture.width) +
                                   static_cast<std::size_t>(x)] = 0;
                }
            }
        }
    };
    // From pad units to pixels; taking off the frame's corner first puts the margin around the
    // strokes.
    const auto at = [&](const point &p) {
        return std::pair<double, double>{(p.first - f.left) * scale, (p.second - f.top) * scale};
    };
    for (const auto &stroke : drawn) {
        for (std::size_t i = 0; i < stroke.size(); ++i) {
            const auto [x1, y1] = at(stroke[i]);
            // The first point is joined to itself, so a stroke of a single point still gives a
            // dot.
            const auto [x0, y0] = i == 0 ? at(stroke[i]) : at(stroke[i - 1]);
            // Dots half a pixel apart, so the segment has no gaps.
            const int steps = std::max(1, static_cast<int>(std::hypot(x1 - x0, y1 - y0) * 2));
            // Both ends are included, so neighbouring segments meet at their shared point. A
            // segment 3 pixels long has 6 steps and 7 dots; one of no length has 1 step, which
            // also keeps the division by steps valid.
            for (int step = 0; step <= steps; ++step) {
                const double t = static_cast<double>(step) / steps;
                dot(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t);
            }
        }
    }
    return picture;
}

// Capital letters count too, so scan.PNG is a PNG. The length test comes first because size() - 4
// would wrap round for a shorter name and substr would throw.
bool ends_with_png(const std::string &path) {
    if (path.size() < 4) {
        return false;
    }
    std::string tail = path.substr(path.size() - 4);
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes outside ASCII.
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".png";
}

// The file's name alone selects the format. Both branches print their own message on failure, so
// the caller has only a status to return.
bool write_picture(const std::string &path, const strokes &drawn) {
    if (!ends_with_png(path)) {
        return write_svg(path, drawn);
    }
    std::string error;
    if (!zeva::write_png(path, draw(drawn), error)) {
        std::fprintf(stderr, "zeva: cannot write %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

// Opens a session, lets the callbacks collect strokes while this thread waits, then writes the
// picture. The options are taken by value because the path of the first pad is filled in here,
// which must not change the caller's copy.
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
    std::printf("sign on the pad, then lift the pen on a button (Ctrl-C ends too)\n");
    std::fflush(stdout);
    // The callbacks are registered before the pad is opened, so the first pen event already has
    // print_pen to record it.
    api.set_callback(session.get(), print_pen, finish_on_button, print_error, 1);
    api.open(session.get());

    // The module tells the host nothing when a pad goes while it is read, so the list is looked
    // at about once a second: a pad that has left it is gone (a failed listing tells nothing).
    bool pad_gone = false;
    {
        std::unique_lock guard(capture.lock);
        // The predicate is tested before sleeping, so an end that came earlier, such as Ctrl-C
        // while the module was loading, leaves the loop at once. The body runs only when a second
        // has passed without an end.
        while (!capture.finished.wait_for(guard, std::chrono::seconds(1),
                                          [] { return capture.done; })) {
            // The callbacks need this lock, so it is released while the module is asked for its
            // list; holding it would stall pen events for as long as the listing takes.
            guard.unlock();
            pad_gone = list_now(api, pads) == ZEVA_OK &&
                       std::none_of(pads.begin(), pads.end(),
                                    [&](const listed_pad &pad) { return pad.path == opts.pad; });
            guard.lock();
            // The signature may have been finished while the lock was released. It then wins over
            // the missing pad: pad_gone is reset, the next wait returns at once and the picture is
            // written.
            if (pad_gone && !capture.done) {
                break;
            }
            pad_gone = false;
        }
    }
    // Reached with the lock released, since callbacks take it, and before either outcome below, so
    // the pad is closed whether it was finished or has gone. The guard frees the session later, on
    // return.
    api.close(session.get());
    if (pad_gone) {
        std::fprintf(stderr, "zeva: the pad %s was unplugged; nothing written\n", opts.pad.c_str());
        return exit_failure;
    }

    // The strokes are shared with print_pen, so they are counted and drawn under the lock as well.
    const std::lock_guard guard(capture.lock);
    std::size_t points = 0;
    for (const auto &stroke : capture.drawn) {
        points += stroke.size();
    }
    std::printf("captured %zu stroke%s, %zu points\n", capture.drawn.size(),
                capture.drawn.size() == 1 ? "" : "s", points);
    if (!write_picture(opts.output, capture.drawn)) {
        return exit_failure;
    }
    std::printf("wrote %s\n", opts.output.c_str());
    return exit_ok;
}

int show_image(const module_api &api, const options &opts) {
    // The file is read before a session is created, so a wrong name fails without touching the
    // pad. Binary mode matters on Windows, where text mode would alter bytes of the image.
    std::ifstream in(opts.file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zeva: cannot read %s\n", opts.file.c_str());
        return exit_failure;
    }
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function rather than a vector. The bytes go to the module as they are, with no
    // look at the format here.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    const session_guard session(api, create_session(api, opts));
    if (session.get() == nullptr) {
        return exit_failure;
    }
    const std::int32_t status =
        api.set_image(session.get(), bytes.data(), static_cast<std::int32_t>(bytes.size()));
    // Told apart from other failures because it concerns the pad and not the picture: another file
    // would not help.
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

// The options and command; a status to end with when there is nothing more to do.
int parse(int argc, char **argv, options &opts) {
    // Each long option maps to the letter of its short form, so one switch serves both. The entry
    // of zeros marks the end of the table for getopt_long.
    static const option long_options[] = {
        {"pad", required_argument, nullptr, 'p'},    {"output", required_argument, nullptr, 'o'},
        {"json", no_argument, nullptr, 'j'},         {"simulated", no_argument, nullptr, 's'},
        {"module", required_argument, nullptr, 'm'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0}};
    opterr = 0;  // the messages are our own
    for (;;) {
        // The leading colon in the option string makes a missing argument come back as ':' instead
        // of '?', which lets the two errors have their own messages.
        const int choice = getopt_long(argc, argv, ":p:o:jsm:hV", long_options, nullptr);
        if (choice == -1) {
            break;
        }
        switch (choice) {
            case 'p':
                opts.pad = optarg;
                break;
            case 'o':
                opts.output = optarg;
                break;
            case 'j':
                opts.json = true;
                break;
            case 's':
                opts.simulated = true;
                break;
            case 'm':
                opts.module = optarg;
                break;
            case 'h':
                // Help and version end the parsing on the spot, so nothing after them is checked
                // and no command is needed.
                std::fputs(usage_text, stdout);
                return exit_ok;
            case 'V':
                std::printf("zeva %s\n", package_version);
                return exit_ok;
            case ':': {
                const std::string what =
                    "option '" + std::string(argv[optind - 1]) + "' needs an argument";
                return usage_error(what.c_str());
            }
            default: {
                const std::string what = "unknown option '" + std::string(argv[optind - 1]) + "'";
                return usage_error(what.c_str());
            }
        }
    }
    if (optind >= argc) {
        return usage_error("no command given");
    }
    // GNU getopt_long moves the options in front of the other arguments unless told otherwise, so
    // optind now points at the command even for `zeva list --json`.
    opts.command = argv[optind++];
    const bool takes_file = opts.command == "show";
    if (opts.command != "list" && opts.command != "info" && opts.command != "capture" &&
        !takes_file && opts.command != "clear") {
        const std::string what = "unknown command '" + opts.command + "'";
        return usage_error(what.c_str());
    }
    if (takes_file) {
        if (optind >= argc) {
            return usage_error("show needs the image file");
        }
        opts.file = argv[optind++];
    }
    // Whatever remains after the command, and the file for show, is refused rather than ignored.
    if (optind < argc) {
        const std::string what = "unexpected argument '" + std::string(argv[optind]) + "'";
        return usage_error(what.c_str());
    }
    // This can only be checked here, since --json may come before the command is known.
    if (opts.json && opts.command != "list" && opts.command != "info") {
        return usage_error("--json is for list and info");
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    options opts;
    // The exit statuses are 0 or more, so -1 is free to mean that there is work to do.
    if (const int status = parse(argc, argv, opts); status >= 0) {
        return status;
    }
    // Ctrl-C ends a capture as a button does; taken before the module starts its threads.
    if (opts.command == "capture") {
        zeva::take_interrupts([] {
            {
                const std::lock_guard guard(capture.lock);
                std::printf("interrupted\n");
                // The same flag that finish_on_button sets, so the strokes captured so far are
                // still drawn into the picture.
                capture.done = true;
            }
            capture.finished.notify_all();
        });
    }
    // Lives until main returns, and so outlasts the session guards inside the command functions
    // that refer to it.
    module_api api{};
    const std::string path = module_path(opts);
    if (!load(path, api)) {
        return exit_failure;
    }
    // With --json the standard output must hold the JSON text and nothing else, so this line is
    // left out.
    if (!opts.json) {
        std::int32_t version = 0;
        api.get_version(&version);
        std::printf("module %s, interface version %d\n", path.c_str(), version);
    }
    api.initialize();
    register_error_callback(api);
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
    // Only clear is left at this point, because parse has refused unknown commands. A command
    // added there needs its own branch above, or it would clear the display.
    return clear_display(api, opts);
}
