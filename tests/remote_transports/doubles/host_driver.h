#pragma once

// Drives a pad through the exports as a host does, and records what the host saw.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/pad.h"
#include "support/wait.h"
#include "zeva.h"

namespace test {

struct pen_event {
    std::int32_t x, y, state;
    bool operator==(const pen_event &) const = default;
};

struct host_record {
    std::mutex lock;
    std::vector<pen_event> pens;
    std::vector<std::int32_t> buttons;
    std::vector<std::string> errors;
    signal_counter button_seen;
};

// The host's callbacks, with a host_record as user value.
void ZEVA_CALL record_pen(std::uintptr_t user, std::uint32_t, std::int32_t x, std::int32_t y,
                          std::int32_t state, std::int32_t);
void ZEVA_CALL record_button(std::uintptr_t user, std::int32_t region, std::int32_t, std::int32_t);
void ZEVA_CALL record_error(std::uintptr_t user, std::int32_t, const char *text);

// Sends the session's events to the record from now on (the callbacks and ZEVA_Open).
bool record_events(zeva_session *session, host_record &record);

// The listed (description, path) pairs, or none on failure.
std::vector<std::pair<std::string, std::string>> device_list();

// What one whole session showed: listing, pen stroke and button, queries, image, clear, end.
struct session_outcome {
    std::int32_t create = 0, free = 0;
    std::vector<pen_event> pens;
    std::vector<std::int32_t> buttons;
    std::int32_t has_display = -1;
    std::int32_t signing_area[4] = {};
    std::int32_t display_area[4] = {};
    std::string product, manufacturer;
    std::int32_t image = -1, clear = -1;
};
session_outcome run_session(const std::string &path, sim::pad &pad);

}  // namespace test
