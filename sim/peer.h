#pragma once

// The program on the remote-desktop client in software: the peer's own core (peer/peer_core.h),
// serving the pads it is given on one end of a byte stream, over a stream that misbehaves on
// purpose as asked (sim/faulty_stream.h). As the real peer, it asks the module who it is when its
// connection starts, and answers every request on its own (a read that waits for input never
// holds back another request). Besides, it keeps a record of every message it receives, sends
// notices, session queries and raw bytes of the test's choosing, and misbehaves on purpose
// (silence, wrong answer types, hanging up). Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/peer_core.h"
#include "platform/event.h"
#include "remote/protocol.h"
#include "sim/byte_stream.h"
#include "sim/faulty_stream.h"
#include "sim/pad.h"
#include "sim/peer_pads.h"

namespace sim {

// A message as the peer received it.
struct received_message {
    std::uint32_t type = 0;
    std::uint32_t sequence = 0;
    bool has_path = false;
    std::string path;
    std::uint8_t status = 0;
    bool has_data = false;
    std::vector<std::uint8_t> data;
    std::uint8_t report_id = 0;
    std::uint32_t report_length = 0;
    std::chrono::steady_clock::time_point at{};  // when the peer took it in
};

// The record of a message, with copies of its blocks.
received_message summarize(const remote_message &message);

struct peer_options {
    // Each write is cut into pieces of 1 to max_piece bytes at random; 0: whole messages.
    std::uint32_t max_piece = 0;
    // Answers are held back while more requests are already waiting to be read, then sent in a
    // shuffled order (written together, so that messages share chunks).
    bool shuffle = false;
    std::uint32_t seed = 1;
    // The session query the peer sends as its connection starts is lost on the way.
    bool loses_opening_query = false;
};

class peer {
  public:
    // Takes the stream over and starts serving it, listing the given pads from the first request
    // on; the peer's session query goes out first.
    explicit peer(stream_ptr stream, peer_options options = {}, std::vector<peer_pad> pads = {});
    ~peer();
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;

    void add_pad(peer_pad pad);
    // A simulated pad under the path, with its identity's ids and strings.
    void add_pad(const std::string &path, std::shared_ptr<sim::pad> pad);
    // Takes the pad away, as when it is unplugged.
    void remove_pad(const std::string &path);

    // Messages sent on the test's initiative, as they are. Sequence numbers below 10 are never in
    // use by the module's requests.
    bool send_device_arrived(const std::string &path, std::uint32_t sequence = 1);
    bool send_device_removed(const std::string &path, std::uint32_t sequence = 2);
    bool send_session_query(std::uint32_t sequence = 3);
    bool send(const remote_message &message);
    bool send_raw(const std::vector<std::uint8_t> &bytes);

    // Misbehaviour on purpose.
    void set_silent(bool silent);                              // record requests, answer none
    void answer_with_type(std::optional<std::uint32_t> type);  // every answer has this type
    void hang_up();                                            // ends the stream in both directions

    // Every message received, in order of arrival, and waiting for them with a limit.
    std::vector<received_message> received() const;
    std::size_t received_count() const;
    bool wait_received(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Reads waiting for input.
    std::size_t pending_reads() const;
    bool wait_pending_reads(std::size_t count,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Stops serving (also done by the destructor): every pad is closed, nothing more is answered;
    // the stream stays open until destruction.
    void stop();

  private:
    bool inspect(const remote_message &message);  // records it; false while silent
    void receive_loop();

    const peer_options options_;
    peer_pads pads_;
    faulty_stream stream_;
    const platform::event_ptr stop_event_;

    mutable std::mutex state_lock_;  // silent_ and received_
    mutable std::condition_variable state_changed_;
    bool silent_ = false;
    std::vector<received_message> received_;

    ::peer::peer_core core_;
    std::thread receiver_;
};

}  // namespace sim
