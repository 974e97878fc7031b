// The report descriptor parser on arbitrary bytes: it never reads past them, never crashes, and
// every length it answers is a report HID allows (at most 16 KiB and its id byte).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/linux/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto lengths = platform::linux_backend::parse_report_lengths(data, size);
    if (lengths) {
        constexpr std::uint32_t most = 16384 + 1;
        if (lengths->input > most || lengths->output > most || lengths->feature > most) {
            std::abort();
        }
    }
    return 0;
}
