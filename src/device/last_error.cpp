#include "device/last_error.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/system_error.h"
#include "platform/thread_record.h"

namespace {

// A thread's text, in the thread's record, taken at its first failure.
struct error_record : platform::thread_record {
    char text[last_error_text_size];
};

void release_allocated(platform::thread_record *record) noexcept {
    delete static_cast<error_record *>(record);
}

// For threads that fail while no record can be allocated: a few spares, each taken whole by one
// thread and given back as that thread ends.
constexpr std::size_t spare_count = 4;
error_record spares[spare_count];
std::atomic_flag spare_taken[spare_count];

void release_spare(platform::thread_record *record) noexcept {
    spare_taken[static_cast<error_record *>(record) - spares].clear(std::memory_order_release);
}

// The last resort, when neither can be had: the thread reads "Out of memory.\n", which is what
// kept its own text from being kept, and its texts go nowhere. Nothing writes it, so any number of
// threads share it. A later failure of the thread tries for a record of its own again.
error_record out_of_memory{{}, "Out of memory.\n"};

// What a thread that never failed reads.
const char no_text[last_error_text_size] = {};

bool take(error_record *record, void (*release)(platform::thread_record *) noexcept) {
    record->release = release;
    if (!platform::set_current_thread_record(record)) {
        return false;
    }
    record->text[0] = '\0';
    return true;
}

// The calling thread's record to write into; none when the thread has only the last resort.
error_record *writable_record() noexcept {
    platform::thread_record *current = platform::current_thread_record();
    if (current != nullptr && current != &out_of_memory) {
        return static_cast<error_record *>(current);
    }
    auto *allocated = new (std::nothrow) error_record;
    if (allocated != nullptr) {
        if (take(allocated, release_allocated)) {
            return allocated;
        }
        // Nothing would release it, nor a spare: the system cannot tell this thread's end.
        delete allocated;
    } else {
        for (std::size_t i = 0; i < spare_count; ++i) {
            if (!spare_taken[i].test_and_set(std::memory_order_acquire)) {
                if (take(&spares[i], release_spare)) {
                    return &spares[i];
                }
                spare_taken[i].clear(std::memory_order_release);
                break;
            }
        }
    }
    platform::set_current_thread_record(&out_of_memory);
    return nullptr;
}

}  // namespace

const char *last_error_text() {
    const platform::thread_record *current = platform::current_thread_record();
    return current != nullptr ? static_cast<const error_record *>(current)->text : no_text;
}

void kelvane_set_last_error(const char *format, ...) {
    error_record *record = writable_record();
    if (record == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf cuts at the buffer's end and always terminates.
    std::vsnprintf(record->text, sizeof record->text, format, arguments);
    va_end(arguments);
}

void kelvane_format_system_error() {
    const int code = platform::last_error_code();
    const std::string text = platform::error_text(code);
    kelvane_set_last_error("Windows reported an error (%i): %s", code, text.c_str());
}

kept_last_error::kept_last_error() {
    std::memcpy(text_, last_error_text(), sizeof text_);
}

kept_last_error::~kept_last_error() {
    // Unchanged, as for a thread that never failed, it is left alone: nothing to allocate.
    if (std::strcmp(last_error_text(), text_) != 0) {
        kelvane_set_last_error("%s", text_);
    }
}
