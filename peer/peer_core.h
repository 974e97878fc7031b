#pragma once

// The program on the remote-desktop client: it serves the pads attached to this machine over the
// remote device protocol, through the module's own local transport (its listing) and HID backend.
// Bytes come in as the channel delivers them, in chunks of any size; answers go out through a
// writer, one whole message per call. Every request is answered on its own: a read waits on a
// thread of its pad, so feature requests, opens and closes never wait behind it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/device_notices.h"
#include "remote/protocol.h"

namespace peer {

// Puts one whole encoded message on the channel; false when it cannot.
using writer = std::function<bool(const std::uint8_t *bytes, std::size_t length)>;

// The sequence numbers of the notices the peer sends on its own: below 10, which the module's
// requests never use.
inline constexpr std::uint32_t arrived_sequence = 1;
inline constexpr std::uint32_t removed_sequence = 2;
inline constexpr std::uint32_t query_sequence = 3;

class open_pad;

class peer_core {
  public:
    explicit peer_core(writer write);
    ~peer_core();  // stop()
    peer_core(const peer_core &) = delete;
    peer_core &operator=(const peer_core &) = delete;

    // Bytes of the channel, in any chunking; each message is handled once it is whole. False when
    // the stream can no longer be followed (a block longer than any message may be) or the peer
    // has stopped: the connection should end.
    bool receive(const std::uint8_t *bytes, std::size_t length);

    // The channel has just opened: asks the module who it is (one session_query), as every new
    // connection does, so that a module whose channel outlived this client's earlier connection
    // knows that the pads it opened are not open here. The reply asks nothing of the peer.
    void channel_opened();

    // A notice of the system's HID stack: arrivals and removals of pads go to the module.
    void device_notice(platform::device_notices::notice kind, const std::string &path);

    // The connection has ended: every pad it opened is closed, pending reads end unanswered and
    // nothing is written any more. Idempotent.
    void stop();

    // How many pads are open now.
    std::size_t open_pads() const;

  private:
    void handle(const remote_message &request);
    void answer(const remote_message &message);
    void answer_status(const remote_message &request, std::uint32_t type, bool ok,
                       std::string_view text);
    void list_pads(const remote_message &request);
    void open(const remote_message &request);
    void close(const remote_message &request);
    std::shared_ptr<open_pad> find_open(const std::string &path) const;
    std::vector<std::string> pad_paths();

    writer write_;
    std::mutex write_lock_;  // the writer and stopped_
    bool stopped_ = false;

    std::mutex receive_lock_;  // pending_ and the handling of one message after another
    std::vector<std::uint8_t> pending_;

    mutable std::mutex pads_lock_;  // open_ and known_
    // Open pads by path, each with the number of opens not yet closed.
    std::map<std::string, std::pair<std::shared_ptr<open_pad>, unsigned>> open_;
    std::set<std::string> known_;  // pads listed or announced, whose removal the module hears of
};

}  // namespace peer
