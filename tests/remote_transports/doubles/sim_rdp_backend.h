#pragma once

// A channel backend in software for what a real channel server cannot be made to do: hand back
// a channel file value of any size, or say that no session can ever appear. Reads wait for the
// stop event; the handshake is answered, unless the open is refused as outside a session.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/channel.h"

namespace test {

class sim_rdp_backend final : public platform::channel::rdp_backend {
  public:
    std::atomic<std::size_t> file_size{sizeof(void *)};
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<bool> refuses_open{false};  // every open fails, not connected
    std::atomic<int> open_attempts{0};
    std::atomic<bool> can_appear{true};

    std::unique_ptr<platform::channel::rdp_channel> open(const char *name) override;
    std::optional<std::uint32_t> connection_state() override { return 0; }
    bool has_state_query() const override { return true; }
    bool session_can_appear() const override { return can_appear; }
};

}  // namespace test
