#include "remote/read_role.h"

#include <chrono>

void read_role::open(const lock & /*held*/, bool reader_first, int look_ms) {
    open_ = true;
    reader_needed_ = reader_first;
    look_ms_ = look_ms;
}

void read_role::close(const lock & /*held*/) {
    open_ = false;
    reader_look_.notify_all();
}

bool read_role::free_for_requester(const lock & /*held*/) const {
    return holder_ == holder::nobody && !reader_needed_;
}

void read_role::requester_takes(const lock & /*held*/) {
    holder_ = holder::requester;
    ++requester_turns_;
}

void read_role::requester_leaves(const lock & /*held*/) {
    holder_ = holder::nobody;
    if (reader_sleeps_) {
        reader_look_.notify_one();  // it looks again from now on
    }
}

bool read_role::nobody_reads(const lock & /*held*/) const {
    return holder_ == holder::nobody;
}

void read_role::call_reader(const lock & /*held*/) {
    reader_needed_ = true;
    reader_look_.notify_one();
}

bool read_role::reader_takes(lock &held) {
    bool quiet = false;
    for (;;) {
        if (!open_) {
            return false;
        }
        if (holder_ == holder::requester) {
            reader_sleeps_ = true;
            reader_look_.wait(held);
            reader_sleeps_ = false;
            quiet = false;
            continue;
        }
        if (holder_ == holder::nobody && (reader_needed_ || quiet)) {
            holder_ = holder::reader;
            reader_needed_ = false;
            return true;
        }
        const std::uint64_t seen = requester_turns_;
        quiet = reader_look_.wait_for(held, std::chrono::milliseconds(look_ms_)) ==
                    std::cv_status::timeout &&
                requester_turns_ == seen;
    }
}

void read_role::reader_leaves(const lock & /*held*/) {
    holder_ = holder::nobody;
}
