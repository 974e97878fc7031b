#include "host/host_state.h"

#include <exception>
#include <new>
#include <stdexcept>

#include "device/last_error.h"
#include "platform/thread.h"

device_list_block::device_list_block(std::uint32_t count)
    : entries_(new char *[2 * std::size_t{count}]()), count_(count) {}

device_list_block::~device_list_block() {
    for (std::size_t i = 0; i < 2 * std::size_t{count_}; ++i) {
        delete[] entries_[i];
        entries_[i] = nullptr;
    }
}

void device_list_block::set(std::size_t i, std::unique_ptr<char[]> text) noexcept {
    delete[] entries_[i];
    entries_[i] = text.release();
}

host_state &host() {
    // Never destroyed: read threads may still deliver events while the process ends. Made in
    // place, so that no export's first call (a callback registration, say) can fail to make it.
    alignas(host_state) static unsigned char storage[sizeof(host_state)];
    static host_state &state = *new (storage) host_state;
    return state;
}

bool prepare_host_thread() noexcept {
    if (platform::prepare_calling_thread()) {
        return true;
    }
    kelvane_set_last_error("Out of memory.\n");
    return false;
}

void report_error_to_host() {
    host_state &h = host();
    const zeva_error_callback error = h.error_callback;
    const std::uintptr_t user_value = h.user_value;
    if (error != nullptr && user_value != 0) {
        error(user_value, ZEVA_ERROR_MESSAGE, last_error_text());
    }
}

void note_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        kelvane_set_last_error("Out of memory.\n");
    } catch (const std::length_error &) {
        kelvane_set_last_error("Out of memory.\n");
    } catch (const std::exception &failure) {
        kelvane_set_last_error("%s\n", failure.what());
    } catch (...) {
        kelvane_set_last_error("Out of memory.\n");
    }
}
