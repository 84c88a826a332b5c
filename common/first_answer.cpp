/*
 * Writes a length into a text of prescribed size and reads it back; announced_length accepts
 * whatever announcing_first_answer returns.
 */
#include "common/first_answer.hpp"

namespace vandrel {

std::optional<std::string> announcing_first_answer(std::size_t path_length,
                                                   std::uint64_t answer_length)
{
    std::string digits = std::to_string(answer_length);
    if (digits.size() > max_length_digits || path_length < 1 + digits.size())
        return std::nullopt;
    // For a path of 8 bytes and the length 1234 this gives a zero byte, "1234", three blanks and
    // the line feed: 9 bytes. The check above keeps resize from cutting digits off.
    std::string answer(1, '\0');
    answer += digits;
    answer.resize(path_length, ' ');
    answer += '\n';
    return answer;
}

std::optional<std::uint64_t> announced_length(std::string_view first_answer)
{
    if (first_answer.size() < 3 || first_answer.front() != '\0' || first_answer.back() != '\n')
        return std::nullopt;
    std::string_view body = first_answer.substr(1, first_answer.size() - 2);
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < body.size() && body[digits] >= '0' && body[digits] <= '9') {
        // Stopping at the digit limit keeps the value below 10^15, so the multiplication cannot
        // overflow.
        if (++digits > max_length_digits)
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(body[digits - 1] - '0');
    }
    if (digits == 0)
        return std::nullopt;
    if (body.find_first_not_of(' ', digits) != std::string_view::npos)
        return std::nullopt;
    return value;
}

}  // namespace vandrel
