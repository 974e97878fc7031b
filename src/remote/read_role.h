#pragma once

// Who reads a dispatcher's channel: one thread at a time cuts its bytes into messages. That is the
// reader thread, or a requester reading for itself (on a channel that reads beside events), so
// that its answer needs no hand-over from another thread; or nobody, for a moment.
//
// The role passes from requester to requester when the one reading gets its answer or its extra
// event, and goes back to the reader thread when nobody else waits, for a request that cannot
// read itself, and for a message that only the reader thread may take in. The reader thread
// leaves the channel to requesters after it has handed one of them an answer, and takes it back
// once they have left it alone for a whole look. While a requester holds the channel the reader
// thread sleeps without a time limit: the requester calls it when it lets go.
//
// Guarded by the dispatcher's lock (the request table's); every function is called with it held.

#include <condition_variable>
#include <cstdint>

#include "remote/request_table.h"

// While requesters read the channel, the reader thread looks this often whether they still do.
inline constexpr int dispatcher_reader_look_ms = 100;

class read_role {
  public:
    using lock = request_table::lock;

    // The dispatcher starts: the reader thread reads at once (reader_first: where requesters
    // cannot read), or first looks whether a requester does.
    void open(const lock &held, bool reader_first, int look_ms);
    // The dispatcher stops: the reader thread's wait for its turn ends.
    void close(const lock &held);

    // Whether a requester may take the channel now: nobody reads it, and the reader thread has
    // not been called to.
    bool free_for_requester(const lock &held) const;
    void requester_takes(const lock &held);
    void requester_leaves(const lock &held);
    // Whether nobody reads the channel now.
    bool nobody_reads(const lock &held) const;
    // The reader thread is to read at once: a request that cannot read waits, or a message needs
    // the reader thread.
    void call_reader(const lock &held);

    // The reader thread's wait for its turn: it is called, or requesters have left the channel
    // alone for a whole look. False once the role is closed.
    bool reader_takes(lock &held);
    // The reader thread leaves the channel, for a requester that reads for itself.
    void reader_leaves(const lock &held);

  private:
    enum class holder : std::uint8_t { nobody, reader, requester };

    holder holder_ = holder::nobody;
    bool open_ = false;
    bool reader_needed_ = false;         // the reader thread is to read at once
    bool reader_sleeps_ = false;         // it waits for a requester to let go
    std::uint64_t requester_turns_ = 0;  // times a requester took the role
    int look_ms_ = dispatcher_reader_look_ms;
    std::condition_variable reader_look_;  // wakes the reader thread
};
