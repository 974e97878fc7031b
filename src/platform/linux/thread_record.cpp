// The thread's record behind an initial-exec thread-local pointer, which lives in the static TLS
// block that the loader sets up for every thread as it starts and never allocates later (the
// module file is marked DF_STATIC_TLS for it, so glibc places its whole TLS segment there when it
// loads the module); a pthread key releases the record as its thread ends.

#include "platform/thread_record.h"

#include <pthread.h>

namespace platform {
namespace {

[[gnu::tls_model("initial-exec")]] thread_local thread_record *current = nullptr;

void release_at_thread_end(void *value) noexcept {
    current = nullptr;
    auto *record = static_cast<thread_record *>(value);
    record->release(record);
}

struct thread_end_key {
    pthread_key_t key{};
    // Made once; without one no record is released, so none that needs it is taken.
    bool made = pthread_key_create(&key, release_at_thread_end) == 0;
};

const thread_end_key &end_key() noexcept {
    static const thread_end_key made;
    return made;
}

}  // namespace

thread_record *current_thread_record() noexcept {
    return current;
}

bool set_current_thread_record(thread_record *record) noexcept {
    const thread_end_key &ending = end_key();
    if (record != nullptr && record->release != nullptr) {
        // The key's own storage for this thread may need an allocation, which can fail.
        if (!ending.made || pthread_setspecific(ending.key, record) != 0) {
            return false;
        }
    } else if (ending.made) {
        // Clearing the key never allocates.
        pthread_setspecific(ending.key, nullptr);
    }
    current = record;
    return true;
}

}  // namespace platform
