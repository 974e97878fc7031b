#include "doubles/host_driver.h"

#include "sim/bmp_file.h"

namespace test {

void ZEVA_CALL record_pen(std::uintptr_t user, std::uint32_t, std::int32_t x, std::int32_t y,
                          std::int32_t state, std::int32_t) {
    auto *record = reinterpret_cast<host_record *>(user);
    const std::lock_guard guard(record->lock);
    record->pens.push_back({x, y, state});
}

void ZEVA_CALL record_button(std::uintptr_t user, std::int32_t region, std::int32_t, std::int32_t) {
    auto *record = reinterpret_cast<host_record *>(user);
    {
        const std::lock_guard guard(record->lock);
        record->buttons.push_back(region);
    }
    record->button_seen.notify();
}

void ZEVA_CALL record_error(std::uintptr_t user, std::int32_t, const char *text) {
    auto *record = reinterpret_cast<host_record *>(user);
    const std::lock_guard guard(record->lock);
    record->errors.emplace_back(text);
}

std::vector<std::pair<std::string, std::string>> device_list() {
    std::vector<std::pair<std::string, std::string>> list;
    char **block = nullptr;
    std::int32_t count = 0;
    if (ZEVA_GetDeviceList(&block, &count) != ZEVA_OK) {
        return list;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        list.emplace_back(block[2 * i], block[2 * i + 1]);
    }
    ZEVA_FreeDeviceList(block);
    return list;
}

bool record_events(zeva_session *session, host_record &record) {
    return ZEVA_SetCallback(session, record_pen, record_button, record_error,
                            reinterpret_cast<std::uintptr_t>(&record)) == ZEVA_OK &&
           ZEVA_Open(session) == ZEVA_OK;
}

session_outcome run_session(const std::string &path, sim::pad &pad) {
    session_outcome out;
    host_record record;
    zeva_session *session = nullptr;
    out.create = ZEVA_CreateSession(path.c_str(), &session);
    if (out.create != ZEVA_OK) {
        return out;
    }
    record_events(session, record);
    pad.send_stroke({{1000, 500}, {1200, 700}, {1400, 900}});
    pad.send_button_tap(4);
    record.button_seen.wait_for(1);
    ZEVA_GetInfoInt(session, ZEVA_INFO_HAS_DISPLAY, &out.has_display);
    ZEVA_GetInfoRect(session, ZEVA_INFO_SIGNING_AREA, out.signing_area);
    ZEVA_GetInfoRect(session, ZEVA_INFO_DISPLAY_AREA, out.display_area);
    char text[128] = {};
    ZEVA_GetInfoString(session, ZEVA_INFO_PRODUCT_NAME, text, sizeof text);
    out.product = text;
    ZEVA_GetInfoString(session, ZEVA_INFO_MANUFACTURER, text, sizeof text);
    out.manufacturer = text;
    const std::vector<std::uint8_t> bmp = sim::make_bmp(240, 64, [](unsigned x, unsigned y) {
        return (x + y) % 3 == 0 ? sim::opaque_black : sim::opaque_white;
    });
    out.image = ZEVA_SetImage(session, bmp.data(), static_cast<std::int32_t>(bmp.size()));
    out.clear = ZEVA_ClearImage(session);
    ZEVA_Close(session);
    out.free = ZEVA_FreeSession(session);
    const std::lock_guard guard(record.lock);
    out.pens = record.pens;
    out.buttons = record.buttons;
    return out;
}

}  // namespace test
