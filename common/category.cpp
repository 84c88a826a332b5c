/*
 * Turns categories into their words and replies back into categories, with ERROR as the answer for
 * whatever is not recognised.
 */
#include "common/category.hpp"

namespace vandrel {

namespace {
// Indexed by the value of Category, so the order must follow the enumerators.
constexpr std::array<std::string_view, category_count> words = {"SPAM", "NONSPAM", "UNSURE",
                                                                "ERROR"};
}

std::string_view category_word(Category category)
{
    auto index = static_cast<std::size_t>(category);
    return index < words.size() ? words[index] : words[static_cast<std::size_t>(Category::ERROR)];
}

Category category_from_reply(std::string_view reply)
{
    for (Category c : {Category::SPAM, Category::NONSPAM, Category::UNSURE}) {
        // Only the start is compared, so text may follow the word; "NONSPAM" is not mistaken for
        // "SPAM".
        if (reply.starts_with(category_word(c)))
            return c;
    }
    return Category::ERROR;
}

}  // namespace vandrel
