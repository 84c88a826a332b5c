#include "common/verdict_header.hpp"

#include "common/ascii.hpp"
#include "common/verdict_field.hpp"

#include <array>
#include <utility>

namespace vandrel {

namespace {

constexpr std::array<std::pair<std::string_view, Category>, 3> verdict_table = {{
    {"Yes", Category::SPAM},
    {"No", Category::NONSPAM},
    {"Unsure", Category::UNSURE},
}};

// The value is compared with the table's words: no more of it matters.
constexpr std::size_t longest_word = 6;

}  // namespace

std::string verdict_header(const BogofilterVerdict& verdict)
{
    std::string line(verdict_header_name);
    line += ": ";
    line += verdict.value;
    line += ", tests=bogofilter, spamicity=";
    line += verdict.spamicity;
    line += ", version=";
    line += verdict.version;
    return line;
}

void VerdictScanner::feed(std::string_view piece)
{
    if (state_ == State::done)
        return;
    // A zero byte ends the text: whatever follows it is not searched.
    std::size_t zero = piece.find('\0');
    const bool text_ends = zero != std::string_view::npos;
    std::string_view text = piece.substr(0, zero);

    if (state_ == State::searching) {
        // A marker that began in an earlier piece ends within the first
        // bytes of this one.
        std::string seam = kept_;
        seam.append(text.substr(0, verdict_marker.size() - 1));
        std::size_t value_at = std::string_view::npos;
        if (std::size_t at = seam.find(verdict_marker); at != std::string::npos)
            value_at = at + verdict_marker.size() - kept_.size();
        else if (at = text.find(verdict_marker); at != std::string_view::npos)
            value_at = at + verdict_marker.size();

        if (value_at == std::string_view::npos) {
            std::string_view tail = seam;
            if (text.size() >= verdict_marker.size() - 1)
                tail = text;
            kept_.assign(
                tail.substr(tail.size() - std::min(tail.size(), verdict_marker.size() - 1)));
            if (text_ends)
                state_ = State::done;
            return;
        }
        marker_found_ = true;
        state_ = State::reading_value;
        kept_.clear();
        text.remove_prefix(value_at);
    }
    kept_.append(text.substr(0, longest_word - kept_.size()));
    if (kept_.size() == longest_word || text_ends)
        state_ = State::done;
}

HeaderVerdict VerdictScanner::verdict() const
{
    if (!marker_found_)
        return {};
    for (const auto& [word, category] : verdict_table) {
        if (begins_with_nocase(kept_, word))
            return {category, true};
    }
    return {Category::ERROR, true};
}

}  // namespace vandrel
