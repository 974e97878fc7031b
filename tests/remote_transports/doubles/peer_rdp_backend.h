#pragma once

// A Remote Desktop channel in software, for either system: each open hands the module one end of
// a byte stream and serves the other end to a peer of the pool, which answers the opening
// handshake while the client is there (the query the peer sent as its channel opened comes
// first). The session's state follows the client, who can leave (the channel's stream ends, as a
// real channel's reads fail then) and come back.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "doubles/remote_doubles.h"
#include "platform/channel.h"
#include "sim/byte_stream.h"

namespace test {

class peer_rdp_backend final : public platform::channel::rdp_backend {
  public:
    static constexpr std::uint32_t active = 0;
    static constexpr std::uint32_t disconnected = 4;

    explicit peer_rdp_backend(peer_pool &pool) : pool_(pool) {}

    std::unique_ptr<platform::channel::rdp_channel> open(const char *name) override;
    std::optional<std::uint32_t> connection_state() override;
    bool has_state_query() const override { return true; }
    bool session_can_appear() const override { return true; }

    // Later handshakes go unanswered and the session reads disconnected; the open channel ends.
    void client_leaves();
    void client_returns();

    // The channel names opened and the handshakes received, in order.
    std::vector<std::string> opened_names() const;
    std::vector<std::vector<std::uint8_t>> handshakes() const;

  private:
    class channel;
    friend class channel;

    peer_pool &pool_;
    mutable std::mutex lock_;
    bool client_present_ = true;                         // guarded by lock_
    sim::byte_stream *current_ = nullptr;                // the module's end; guarded by lock_
    std::vector<std::string> names_;                     // guarded by lock_
    std::vector<std::vector<std::uint8_t>> handshakes_;  // guarded by lock_
};

}  // namespace test
