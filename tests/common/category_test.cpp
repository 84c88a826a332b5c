/*
 * Pins the reply words of the channel in both directions: category_word gives the exact text for a
 * category, and category_from_reply turns a reply back into one.
 */
#include "common/category.hpp"

#include <gtest/gtest.h>

namespace vandrel {
namespace {

TEST(Category, WordsAreTheChannelReplies)
{
    EXPECT_EQ(category_word(Category::SPAM), "SPAM");
    EXPECT_EQ(category_word(Category::NONSPAM), "NONSPAM");
    EXPECT_EQ(category_word(Category::UNSURE), "UNSURE");
    EXPECT_EQ(category_word(Category::ERROR), "ERROR");
}

TEST(Category, ReplyIsReadByItsBeginningAndCaseSensitively)
{
    struct Case {
        std::string_view reply;
        Category expected;
    };
    // Extra text after a word is accepted, so SPAMMY reads as SPAM. A shortened word, another
    // case, a leading blank or an empty reply falls back to ERROR.
    const Case cases[] = {
        {"SPAM", Category::SPAM},          {"NONSPAM", Category::NONSPAM},
        {"UNSURE", Category::UNSURE},      {"ERROR", Category::ERROR},
        {"SPAMMY", Category::SPAM},        {"UNSURE!", Category::UNSURE},
        {"spam", Category::ERROR},         {"SPA", Category::ERROR},
        {"", Category::ERROR},             {"NONSPA", Category::ERROR},
        {" SPAM", Category::ERROR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(category_from_reply(c.reply), c.expected) << c.reply;
}

}  // namespace
}  // namespace vandrel
