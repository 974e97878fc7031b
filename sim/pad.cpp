// Minimal firmware until the full one lands: identity only, nothing answered.

#include "sim/pad.h"

#include "platform/event.h"

namespace sim {

pad::pad(pad_identity identity, pad_description description)
    : identity_(std::move(identity)),
      description_(std::move(description)),
      input_ready_(platform::event_create(true)) {}

pad::~pad() {
    platform::event_destroy(input_ready_);
}

bool pad::get_feature(std::uint8_t *, std::size_t) {
    return false;
}
bool pad::set_feature(const std::uint8_t *, std::size_t) {
    return false;
}
bool pad::write_output(const std::uint8_t *, std::size_t) {
    return false;
}
std::uint32_t pad::input_report_length() const {
    return description_.input_report_length;
}
std::uint32_t pad::output_report_length() const {
    return description_.output_report_length;
}
std::optional<std::vector<std::uint8_t>> pad::next_input() {
    return std::nullopt;
}
bool pad::unplugged() const {
    return false;
}

}  // namespace sim
