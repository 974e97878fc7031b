// The image decoder of Windows: GDI+ over a stream on movable memory. Every fixture decoding to
// the right dark and light pixels is the host's image tests' part (they use this decoder here);
// these check what only the decoder shows: the colours it hands over, the pictures' bounds, the
// failures it tells apart, and what a picture holds.

#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "platform/image.h"
#include "platform/win32/native.h"
#include "win32_test.h"

namespace {

using bytes = std::vector<std::uint8_t>;

platform::image::decoder &gdiplus() {
    return platform::win32_backend::gdiplus_decoder();
}

// tests/fixtures/bmp: one picture of 24 x 16 pixels at each bit depth, written by an image editor.
bytes fixture(const std::string &name) {
    std::ifstream in(std::string(KELVANE_FIXTURES) + "/bmp/" + name + ".bmp", std::ios::binary);
    EXPECT_TRUE(in) << name;
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint32_t pixel(const platform::image::picture &picture, unsigned x, unsigned y) {
    std::uint32_t argb = 0;
    EXPECT_TRUE(picture.pixel(x, y, argb)) << x << ", " << y;
    return argb;
}

// The fixtures' red dot and their row of colours whose red rises as their blue falls: a
// decoder that swapped red and blue, or left out the alpha, would answer other values.
TEST(GdiplusDecoder, ColoursComeAsAlphaRedGreenBlue) {
    for (const char *name : {"depth24", "depth32"}) {
        SCOPED_TRACE(name);
        const bytes file = fixture(name);
        const platform::image::decode_result result = gdiplus().decode(file.data(), file.size());
        ASSERT_NE(result.decoded, nullptr);
        const platform::image::picture &picture = *result.decoded;
        EXPECT_EQ(pixel(picture, 0, 0), 0xFFFFFFFFU);
        EXPECT_EQ(pixel(picture, 2, 3), 0xFF000000U);
        EXPECT_EQ(pixel(picture, 15, 8), 0xFFFF0000U);
        for (unsigned x = 0; x < 20; ++x) {
            const std::uint32_t expected =
                0xFF000000U | (160 + 4 * x) << 16 | 200U << 8 | (240 - 3 * x);
            EXPECT_EQ(pixel(picture, x, 14), expected) << x;
        }
    }
}

TEST(GdiplusDecoder, PixelsOutsideThePictureCannotBeRead) {
    const bytes file = fixture("depth24");
    const platform::image::decode_result result = gdiplus().decode(file.data(), file.size());
    ASSERT_NE(result.decoded, nullptr);
    std::uint32_t argb = 0x12345678;
    EXPECT_FALSE(result.decoded->pixel(24, 0, argb));
    EXPECT_FALSE(result.decoded->pixel(0, 16, argb));
    EXPECT_FALSE(result.decoded->pixel(0xFFFFFFFFU, 0, argb));
    EXPECT_FALSE(result.decoded->pixel(0, 0x80000000U, argb));
    EXPECT_EQ(argb, 0x12345678U);
}

// No picture at all, no memory and a picture of no pixels are three answers: the host sends no
// picture, fails, or sends an empty one.
TEST(GdiplusDecoder, NoBytesGiveNoPictureAndMemoryThatCannotBeHadIsNoMemory) {
    const std::uint8_t byte = 'B';
    const platform::image::decode_result none = gdiplus().decode(&byte, 0);
    EXPECT_FALSE(none.no_memory);  // a block of no bytes is had, but cannot be locked
    EXPECT_EQ(none.decoded, nullptr);
    // A size the address space cannot hold is refused at once, before anything is copied.
    const platform::image::decode_result refused =
        gdiplus().decode(&byte, std::numeric_limits<std::size_t>::max() / 2);
    EXPECT_TRUE(refused.no_memory);
    EXPECT_EQ(refused.decoded, nullptr);
}

// Each picture holds a start of GDI+ of its own: one going must not end the other's.
TEST(GdiplusDecoder, PicturesHeldAtOnceStayWholeWhenOneGoes) {
    const bytes first = fixture("depth8");
    const bytes second = fixture("depth32");
    platform::image::decode_result a = gdiplus().decode(first.data(), first.size());
    platform::image::decode_result b = gdiplus().decode(second.data(), second.size());
    ASSERT_NE(a.decoded, nullptr);
    ASSERT_NE(b.decoded, nullptr);
    a.decoded.reset();
    EXPECT_EQ(b.decoded->width(), 24U);
    EXPECT_EQ(pixel(*b.decoded, 15, 8), 0xFFFF0000U);
    EXPECT_EQ(pixel(*b.decoded, 2, 3), 0xFF000000U);
}

TEST(GdiplusDecoder, APictureReleasesWhatItHeld) {
    const bytes file = fixture("depth24");
    (void)gdiplus().decode(file.data(), file.size());  // warm: GDI+ loads its codecs once
    const int before = win32_test::open_handle_count();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 20; ++i) {
        platform::image::decode_result result = gdiplus().decode(file.data(), file.size());
        ASSERT_NE(result.decoded, nullptr);
        EXPECT_EQ(result.decoded->width(), 24U);
        const bytes text = {'x'};
        (void)gdiplus().decode(text.data(), text.size());
    }
    EXPECT_TRUE(win32_test::handles_back_to(before));
}

}  // namespace
