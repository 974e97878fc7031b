#pragma once

// A channel backend in software for what a real channel server cannot be made to do: hand back
// a channel file value of any size. Reads wait for the stop event; the handshake is answered.

#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/channel.h"

namespace test {

class sim_rdp_backend final : public platform::channel::rdp_backend {
  public:
    std::atomic<std::size_t> file_size{sizeof(void *)};
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};

    platform::channel::virtual_channel *open(const char *name) override;
    void close(platform::channel::virtual_channel *channel) override;
    bool write(platform::channel::virtual_channel *, const std::uint8_t *, std::size_t) override {
        return true;
    }
    bool read_with_limit(platform::channel::virtual_channel *, std::uint8_t *buffer,
                         std::size_t capacity, int, std::size_t &count) override;
    bool query_file(platform::channel::virtual_channel *,
                    std::vector<std::uint8_t> &value) override;
    platform::channel::read_result read(platform::channel::virtual_channel *, std::uint8_t *,
                                        std::size_t, std::size_t &count,
                                        platform::event *stop_event) override;
    bool connection_state(std::uint32_t &state) override {
        state = 0;
        return true;
    }
};

}  // namespace test
