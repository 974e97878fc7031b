#pragma once

// A signature pad's firmware in software.

#include <cstdint>
#include <string>

namespace sim {

struct pad_identity {
    std::uint16_t vendor_id = 31294;
    std::uint16_t product_id = 512;
    std::u16string manufacturer = u"Vantoro";
    std::u16string product = u"Kelvane Tavelio 240";
};

class pad {
public:
    explicit pad(pad_identity identity = {}) : identity_(std::move(identity)) {}
    virtual ~pad() = default;
    pad(const pad &) = delete;
    pad &operator=(const pad &) = delete;

    const pad_identity &identity() const { return identity_; }

private:
    pad_identity identity_;
};

}  // namespace sim
