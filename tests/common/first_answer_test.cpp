// The first answer in which the bridge announces its answer's length.
#include "common/first_answer.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vandrel {
namespace {

using namespace std::string_literals;

// Each path length meets each announced length, so both outcomes occur. The digits and the leading
// zero byte must fit in the path's length: 4096 needs 5, so a path of 5 just holds it in an answer
// of 6 bytes, line feed included, while a path of 2 gives no answer.
TEST(FirstAnswer, IsExactlyThePathsLengthPlusOneAndReadsBack)
{
    for (std::size_t path_length : {2u, 5u, 30u, 255u}) {
        for (std::uint64_t length : {0ull, 7ull, 4096ull, 104857676ull}) {
            auto answer = announcing_first_answer(path_length, length);
            if (std::to_string(length).size() + 1 > path_length) {
                EXPECT_FALSE(answer) << path_length << " " << length;
                continue;
            }
            ASSERT_TRUE(answer) << path_length << " " << length;
            EXPECT_EQ(answer->size(), path_length + 1);
            EXPECT_EQ(announced_length(*answer), length);
        }
    }
    // Five blanks pad the 4 digits, making 11 bytes for a path of 10. The literal is split after
    // "\0" because "\040" would be read as one octal escape, a blank.
    EXPECT_EQ(announcing_first_answer(10, 4096), "\0" "4096     \n"s);
    // Room is not the only bound: 100 bytes would hold these digits.
    EXPECT_FALSE(announcing_first_answer(100, 1000000000000000ull));  // 16 digits
}

TEST(FirstAnswer, AnythingElseAnnouncesNothing)
{
    const std::string rows[] = {
        "/tmp/vandrel/00100001.msg\n",  // the path echoed, as other classifiers do
        "4096\n",
        "\0\n"s,
        "\0 4096\n"s,
        "\0" "40x6\n"s,
        "\0" "4096 x\n"s,
        "\0" "4096"s,                    // no line feed
        "\0" "-4096\n"s,
        "\0" "1000000000000000\n"s,      // 16 digits
        "\0" "99999999999999999999999\n"s,
        ""s,
    };
    for (const std::string& row : rows)
        EXPECT_FALSE(announced_length(row)) << testing::PrintToString(row);
    // Fifteen digits are the most that are read, and the line below shows that padding is not
    // required.
    EXPECT_EQ(announced_length("\0" "999999999999999\n"s), 999999999999999ull);
    EXPECT_EQ(announced_length("\0" "12\n"s), 12u);
}

}  // namespace
}  // namespace vandrel
