/*
 * Writes the verdict line and reads it back from output cut at arbitrary points. The scanner moves
 * from searching to reading the value to done, and never back, so only the first marker counts.
 * One buffer, kept_, serves both stages: first the tail that may begin a marker, then the value
 * that verdict() interprets.
 */
#include "common/verdict_header.hpp"

#include "common/ascii.hpp"
#include "common/verdict_field.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace vandrel {

namespace {

constexpr std::array<std::pair<std::string_view, Category>, 3> verdict_table = {{
    {"Yes", Category::SPAM},
    {"No", Category::NONSPAM},
    {"Unsure", Category::UNSURE},
}};

// The value is compared with the table's words and its spamicity read:
// the bridge's line is some sixty bytes; no more of one matters.
constexpr std::size_t longest_value = 128;

constexpr std::string_view spamicity_field = "spamicity=";

std::optional<double> spamicity_in(std::string_view value)
{
    std::size_t at = value.find(spamicity_field);
    if (at == std::string_view::npos)
        return std::nullopt;
    value.remove_prefix(at + spamicity_field.size());
    double number = -1;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number,
                                        std::chars_format::general);
    // Stated as a negated range so that "nan", which from_chars accepts, is refused too.
    if (error != std::errc() || !(number >= 0.0 && number <= 1.0))
        return std::nullopt;
    return number;
}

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
        // kept_ is always shorter than the marker, so a match here ends inside the new piece. With
        // "\r\nX-Bog" kept (7 bytes) and "osity: Yes" arriving, the value starts at 0 + 14 - 7 =
        // 7, the "Y".
        if (std::size_t at = seam.find(verdict_marker); at != std::string::npos)
            value_at = at + verdict_marker.size() - kept_.size();
        else if (at = text.find(verdict_marker); at != std::string_view::npos)
            value_at = at + verdict_marker.size();

        if (value_at == std::string_view::npos) {
            // A piece shorter than 13 bytes lies whole in the seam, so the tail is cut from there;
            // otherwise a marker arriving byte by byte would be lost.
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
    // The value ends with its line.
    std::size_t line_end = text.find_first_of("\r\n");
    const bool value_ends = line_end != std::string_view::npos;
    // The subtraction cannot wrap: reaching longest_value ends the scan, so kept_ is shorter
    // whenever this runs.
    kept_.append(text.substr(0, std::min(line_end, longest_value - kept_.size())));
    if (kept_.size() == longest_value || value_ends || text_ends)
        state_ = State::done;
}

HeaderVerdict VerdictScanner::verdict() const
{
    if (!marker_found_)
        return {};
    // No word in the table begins another, so their order does not matter. A value still
    // incomplete, such as "Ye", gives ERROR until more is fed.
    for (const auto& [word, category] : verdict_table) {
        if (begins_with_nocase(kept_, word))
            return {category, true, spamicity_in(kept_)};
    }
    return {Category::ERROR, true, spamicity_in(kept_)};
}

}  // namespace vandrel
