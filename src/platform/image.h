#pragma once

// Decoding an image file held in memory.

#include <cstddef>
#include <cstdint>

namespace platform::image {

class picture {
  public:
    virtual ~picture() = default;
    virtual unsigned width() const = 0;
    virtual unsigned height() const = 0;
    // The colour of pixel (x, y), alpha in the top byte, then red, green, blue.
    virtual bool pixel(unsigned x, unsigned y, std::uint32_t &argb) const = 0;
};

class decoder {
  public:
    virtual ~decoder() = default;
    // A decoded picture, or none when no picture object can be had. Bytes that are no image
    // decode to a picture of width 0 and height 0. The caller owns the picture.
    virtual picture *decode(const std::uint8_t *bytes, std::size_t length) = 0;
};

}  // namespace platform::image
