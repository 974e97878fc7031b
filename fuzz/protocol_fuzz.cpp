// Arbitrary bytes through the message decoder, message after message; every decoded message is
// encoded again (when it fits one buffer) and must decode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "remote/protocol.h"

namespace {

struct span_source {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t pos = 0;
    std::int32_t operator()(std::uint8_t *destination, std::uint32_t n) {
        if (n > size - pos) {
            return 0;
        }
        std::memcpy(destination, data + pos, n);
        pos += n;
        return 1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    span_source source{data, size};
    for (;;) {
        remote_decode_failure failure{};
        const auto message = remote_message_decode(source, &failure);
        if (!message) {
            if (failure == remote_decode_failure::unknown_type) {
                continue;
            }
            return 0;
        }
        remote_encoding first;
        if (remote_message_encode(*message, first) != 1) {
            continue;  // longer than one buffer: received, but never sent
        }
        span_source again{first.bytes.data(), first.length};
        const auto decoded = remote_message_decode(again);
        remote_encoding second;
        if (!decoded || again.pos != first.length || remote_message_encode(*decoded, second) != 1 ||
            second.length != first.length ||
            std::memcmp(first.bytes.data(), second.bytes.data(), first.length) != 0) {
            std::abort();
        }
    }
}
