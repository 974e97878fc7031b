#pragma once

// The client end of a static virtual channel as a remote-desktop client's channel API gives it to
// an add-in: each write of the other end arrives in chunks (the first and the last flagged so,
// every chunk carrying the write's total length), the bytes of the add-in's own writes stay the
// add-in's to keep until the client reports each write done, and every event comes on the
// client's own thread, which must never wait for a pad. Nothing here is particular to one client
// or one system; the fronts that bind it to a client's API are.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "peer/peer_core.h"
#include "platform/device_notices.h"

namespace peer {

// Bits of a chunk's flags: it starts a write of the other end, it ends one (both: the whole
// write). Other bits may be set beside them.
inline constexpr std::uint32_t chunk_first = 0x01;
inline constexpr std::uint32_t chunk_last = 0x02;

// The longest write of the other end that a connection takes. The module writes one message at a
// time (remote_message_limit bytes at most); this leaves room for a server that writes several.
inline constexpr std::size_t channel_write_limit = 64 * 1024;

// The chunks of one write of the other end put back together.
class chunk_assembler {
  public:
    enum class result {
        more,   // the write goes on in a later chunk
        whole,  // take() gives the write
        broken  // the chunks do not make a write: the one under way is dropped
    };

    explicit chunk_assembler(std::size_t limit = channel_write_limit) : limit_(limit) {}

    // Broken: a chunk that does not start a write while none is under way, one that starts a
    // write while another is, a total over the limit or unlike the first chunk's, more bytes than
    // the total, or a last chunk that leaves the write short of it.
    result add(const std::uint8_t *bytes, std::size_t length, std::uint32_t total,
               std::uint32_t flags);
    // The write that add answered whole for; the assembler then waits for a first chunk.
    std::vector<std::uint8_t> take();

  private:
    const std::size_t limit_;
    bool under_way_ = false;
    bool whole_ = false;
    std::uint32_t total_ = 0;
    std::vector<std::uint8_t> write_;
};

// The add-in's writes that the client has not yet reported done: each write's bytes are a copy
// kept here until then, its address the key that the client hands back. Thread-safe.
class kept_writes {
  public:
    // A copy of the bytes, kept until released; none when no memory could be had.
    std::uint8_t *keep(const std::uint8_t *bytes, std::size_t length);
    // The client is done with the write of this key (its user data): the copy is freed. False for
    // a key that names no kept write, which frees nothing.
    bool release(const void *key);
    // Frees every write still kept: the client has ended and reports none of them any more.
    void clear();
    std::size_t count() const;

  private:
    mutable std::mutex lock_;
    std::map<const void *, std::unique_ptr<std::uint8_t[]>> kept_;
};

// One source of the system's device notices, shared by every connection of the process (a client
// may hold several at once, each on a channel of its own): the source runs while any connection
// listens, and every notice goes to each listener. Thread-safe.
class shared_notices {
  public:
    // none: there are no notices, and listening does nothing.
    explicit shared_notices(platform::device_notices::backend *backend) : backend_(backend) {}
    ~shared_notices();
    shared_notices(const shared_notices &) = delete;
    shared_notices &operator=(const shared_notices &) = delete;

    // The handler hears every notice until unlisten with the answered key has returned.
    unsigned listen(platform::device_notices::handler handler);
    void unlisten(unsigned key);

  private:
    void deliver(platform::device_notices::notice kind, const std::string &path);

    platform::device_notices::backend *const backend_;
    std::mutex running_lock_;    // the source's start and stop, in the order of listen and unlisten
    std::mutex listeners_lock_;  // listeners_ and next_key_; held while a notice is handed out
    std::map<unsigned, platform::device_notices::handler> listeners_;
    unsigned next_key_ = 1;
};

// The channel from its opening to its close: the peer's core over the pads it is given, fed on a
// thread of the connection's own, which takes the other end's writes one after the other, so that
// the client's thread only hands them over and never waits for a pad (the core serves reads on
// threads of their own). The core's first message is the session query that every new connection
// of a peer sends.
class channel_connection {
  public:
    // Hands one whole message of the core to the client; false when the client refused it.
    using channel_write = std::function<bool(const std::uint8_t *bytes, std::size_t length)>;

    // The pads and the notices must outlive the connection. At most queue_limit bytes of the
    // other end wait to be served.
    channel_connection(pad_source pads, shared_notices &notices, channel_write write,
                       std::size_t queue_limit = 16 * channel_write_limit);
    // end(), then waits until the serving thread has closed every pad the other end opened.
    ~channel_connection();
    channel_connection(const channel_connection &) = delete;
    channel_connection &operator=(const channel_connection &) = delete;

    // A chunk of the other end's writes, on the client's thread; its bytes are copied. False when
    // the stream can no longer be followed (the chunks make no write, or more is waiting than the
    // queue takes): the connection has ended.
    bool received(const std::uint8_t *bytes, std::size_t length, std::uint32_t total,
                  std::uint32_t flags);

    // The channel closes: nothing is written through the connection once this has returned, and
    // the serving thread closes every pad and ends. Returns at once; idempotent.
    void end();

    // Whether the serving thread has finished (every pad closed).
    bool finished() const;

  private:
    void serve();
    bool write(const std::uint8_t *bytes, std::size_t length);

    channel_write write_;
    shared_notices &notices_;
    chunk_assembler assembler_;  // the client's thread's alone
    const std::size_t queue_limit_;

    std::mutex write_lock_;  // ended_ for writers, and one write at a time
    bool ended_ = false;

    mutable std::mutex queue_lock_;  // queue_, queued_bytes_, stopping_, finished_
    std::condition_variable queue_changed_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t queued_bytes_ = 0;
    bool stopping_ = false;
    bool finished_ = false;

    peer_core core_;
    std::thread server_;
};

}  // namespace peer
