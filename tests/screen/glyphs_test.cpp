/*
 * Checks the UTF-8 text that stands for each of the 256 byte values: by known examples, by a sweep
 * for control characters and against the system's converter.
 */
#include "proxy/glyphs.hpp"
#include "tests/support/utf8_code_point.hpp"

#include <gtest/gtest.h>

#include <iconv.h>
#include <string>

namespace vandrel {
namespace {

TEST(Glyphs, FrameAndControlBytesShowTheirCodePagePictures)
{
    const struct {
        unsigned byte;
        const char* glyph;
    } cases[] = {
        {219, "█"}, {220, "▄"}, {223, "▀"}, {196, "─"}, {13, "♪"}, {10, "◙"},
        {27, "←"},  {7, "•"},   {9, "○"},   {1, "☺"},   {127, "⌂"}, {0, " "},
        {'A', "A"}, {' ', " "}, {255, "\u00a0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glyph_utf8(static_cast<std::uint8_t>(c.byte)), c.glyph) << "byte " << c.byte;
}

TEST(Glyphs, NoByteMapsToAControlCharacter)
{
    // The counter is wider than a byte because a std::uint8_t would wrap to 0 after 255 and the
    // loop would not end.
    for (unsigned byte = 0; byte < 256; ++byte) {
        const char32_t cp = test::code_point_of_utf8(glyph_utf8(static_cast<std::uint8_t>(byte)));
        EXPECT_NE(cp, U'\uFFFD') << "byte " << byte;  // one character, readable
        // The second range is DEL and the C1 controls. It stops before 0xA0, the no-break space
        // that byte 255 shows as.
        EXPECT_FALSE(cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) << "byte " << byte;
        for (char ch : glyph_utf8(static_cast<std::uint8_t>(byte)))
            EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "byte " << byte;
    }
}

// The upper half against the C library's own code page 437 table.
TEST(Glyphs, UpperHalfAgreesWithTheSystemsCodePageTable)
{
    iconv_t convert = iconv_open("UTF-8", "IBM437");
    // iconv_open reports failure as -1 cast to iconv_t, not as a null pointer.
    if (convert == reinterpret_cast<iconv_t>(-1))
        GTEST_SKIP() << "no IBM437 converter on this system";
    for (unsigned byte = 128; byte < 256; ++byte) {
        char in[1] = {static_cast<char>(byte)};
        char out[8] = {};
        // iconv moves both pointers and lowers both counts, so they are set afresh for each byte.
        // Afterwards out_at marks the end of the converted text.
        char* in_at = in;
        char* out_at = out;
        std::size_t in_left = 1;
        std::size_t out_left = sizeof out;
        ASSERT_NE(iconv(convert, &in_at, &in_left, &out_at, &out_left), static_cast<std::size_t>(-1));
        EXPECT_EQ(glyph_utf8(static_cast<std::uint8_t>(byte)), std::string(out, out_at)) << "byte " << byte;
    }
    iconv_close(convert);
}

}  // namespace
}  // namespace vandrel
