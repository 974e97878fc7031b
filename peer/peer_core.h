#pragma once

// The program on the remote-desktop client: it serves pads over the remote device protocol, the
// pads of a source it is given (this machine's, through the module's own local listing and HID
// backend, in what ships). Bytes come in as the channel delivers them, in chunks of any size;
// answers go out through a writer, one whole message per call. Every request is answered on its
// own: a read waits on a thread of its pad, so feature requests, opens and closes never wait
// behind it. Nothing here is particular to one system; the fronts that carry the channel are.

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
#include "platform/hid.h"
#include "remote/protocol.h"

namespace peer {

// Puts one whole encoded message on the channel; false when it cannot.
using writer = std::function<bool(const std::uint8_t *bytes, std::size_t length)>;

// Sees each whole message before it is handled; false leaves the message unhandled.
using inspector = std::function<bool(const remote_message &message)>;

// The sequence numbers of the messages the peer sends on its own: below 10, which the module's
// requests never use.
inline constexpr std::uint32_t arrived_sequence = 1;
inline constexpr std::uint32_t removed_sequence = 2;
inline constexpr std::uint32_t query_sequence = 3;

// One pad as the peer lists it to the module.
struct listed_pad {
    std::string path;
    std::uint16_t product_id = 0;
    std::uint16_t vendor_id = 0;
    std::string product_name;
    std::string manufacturer;
};

// Where the peer's pads come from: the HID backend that opens and drives them, and the rule that
// lists them (false when no listing can be had). Only a listed pad can be opened.
struct pad_source {
    platform::hid::backend *hid = nullptr;
    std::function<bool(std::vector<listed_pad> &pads)> list;
};

// The pads attached to a machine as the module's local transport lists them (pads of its vendor,
// with their strings), reached through the given backend.
pad_source local_pads(platform::hid::backend &hid);

class open_pad;

class peer_core {
  public:
    // The source's backend and listing rule must outlive the core.
    peer_core(pad_source pads, writer write, inspector inspect = nullptr);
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
    void get_feature(const remote_message &request, const std::string &path);
    std::shared_ptr<open_pad> find_open(const std::string &path) const;
    bool listed(const std::string &path);

    pad_source pads_;
    writer write_;
    inspector inspect_;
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
