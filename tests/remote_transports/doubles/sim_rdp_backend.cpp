#include "doubles/sim_rdp_backend.h"

#include <cstring>

#include "platform/event.h"

namespace test {

platform::channel::virtual_channel *sim_rdp_backend::open(const char *) {
    ++opened;
    return new platform::channel::virtual_channel();
}

void sim_rdp_backend::close(platform::channel::virtual_channel *channel) {
    ++closed;
    delete channel;
}

bool sim_rdp_backend::read_with_limit(platform::channel::virtual_channel *, std::uint8_t *buffer,
                                      std::size_t capacity, int, std::size_t &count) {
    count = capacity > 0 ? 1 : 0;
    if (count == 1) {
        buffer[0] = 18;
    }
    return true;
}

bool sim_rdp_backend::query_file(platform::channel::virtual_channel *,
                                 std::vector<std::uint8_t> &value) {
    value.assign(file_size.load(), 0x5A);
    return true;
}

platform::channel::read_result sim_rdp_backend::read(platform::channel::virtual_channel *,
                                                     std::uint8_t *, std::size_t,
                                                     std::size_t &count,
                                                     platform::event *stop_event) {
    count = 0;
    platform::wait_any({stop_event}, platform::wait_forever);
    return platform::channel::read_result::stopped;
}

}  // namespace test
