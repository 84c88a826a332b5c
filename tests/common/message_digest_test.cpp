// The digest that names a message, taken whole or piece by piece.
#include "common/message_digest.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace vandrel::test {
namespace {

TEST(MessageDigest, TheSha256OfTheBytesWhateverTheirPieces)
{
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    MessageDigest whole;
    whole.add("abc");
    EXPECT_EQ(whole.hex(), abc);
    EXPECT_EQ(message_digest("abc"), abc);
    MessageDigest pieces;
    pieces.add("a");
    // An empty piece must leave the digest as it was, so "a", "" and "bc" still add up to "abc".
    pieces.add("");
    pieces.add("bc");
    EXPECT_EQ(pieces.hex(), abc);
    TempDir dir;
    write_file(dir / "m", "abc");
    EXPECT_EQ(digest_of_file((dir / "m").c_str()), abc);
    // A file that cannot be opened gives an empty string, which no digest can be, so callers can
    // tell the two apart.
    EXPECT_EQ(digest_of_file((dir / "missing").c_str()), "");
    EXPECT_TRUE(is_message_digest(abc));
    // One digit short, 63 instead of 64, is refused, and so are capital digits on the next line: a
    // digest has one spelling only.
    EXPECT_FALSE(is_message_digest(abc.substr(1)));
    EXPECT_FALSE(is_message_digest("BA" + abc.substr(2)));
}

}  // namespace
}  // namespace vandrel::test
