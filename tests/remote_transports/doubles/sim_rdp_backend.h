#pragma once

// A channel backend in software for what a real channel server cannot be made to do: hand back
// a channel file value of any size. Reads wait for the stop event; the handshake is answered.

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

    std::unique_ptr<platform::channel::rdp_channel> open(const char *name) override;
    std::optional<std::uint32_t> connection_state() override { return 0; }
    bool has_state_query() const override { return true; }
};

}  // namespace test
