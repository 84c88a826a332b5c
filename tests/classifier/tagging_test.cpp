// The tagged message: the file's bytes, foreign verdict headers renamed in
// place, our header at the end of the header block.
#include "classifier/tagging.hpp"
#include "classifier/verdict_line.hpp"

#include <gtest/gtest.h>
#include <ostream>

namespace vandrel {
namespace {

const std::string header = "X-Bogosity: No, tests=bogofilter, spamicity=0.000100, version=1.2.5";

struct TagCase {
    const char* name;
    std::string message;
    std::string tagged;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TagCase& c, std::ostream* os)
{
    *os << c.name;
}

class TagMessage : public testing::TestWithParam<TagCase> {};

TEST_P(TagMessage, InsertsOneHeaderAtTheEndOfTheHeaderBlock)
{
    EXPECT_EQ(tag_message(GetParam().message, header), GetParam().tagged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagMessage,
    testing::Values(
        TagCase{"crlf", "From: a\r\nSubject: s\r\n\r\nbody\r\n",
                "From: a\r\nSubject: s\r\n" + header + "\r\n\r\nbody\r\n"},
        TagCase{"bare_lf", "From: a\nSubject: s\n\nbody\n",
                "From: a\nSubject: s\n" + header + "\n\nbody\n"},
        TagCase{"empty_body", "From: a\r\n\r\n", "From: a\r\n" + header + "\r\n\r\n"},
        TagCase{"header_only", "From: a\r\nSubject: s\r\n",
                "From: a\r\nSubject: s\r\n" + header + "\r\n"},
        TagCase{"last_line_unended", "From: a\r\nSubject: s",
                "From: a\r\nSubject: s\r\n" + header + "\r\n"},
        // Nothing before our header: the daemon (which wants a CR LF before
        // it) finds no verdict, which is right for a message with no header.
        TagCase{"no_header_block", "\r\nbody\r\n", header + "\r\n\r\nbody\r\n"},
        TagCase{"empty_file", "", header + "\r\n"},
        // A body line that looks like a header stays as it is.
        TagCase{"verdict_in_body", "From: a\r\n\r\nX-Bogosity: No\r\n",
                "From: a\r\n" + header + "\r\n\r\nX-Bogosity: No\r\n"},
        TagCase{"dot_stuffed_body", "From: a\r\n\r\n..x\r\n..\r\n",
                "From: a\r\n" + header + "\r\n\r\n..x\r\n..\r\n"},
        TagCase{"eight_bit", "Subject: \xe9t\xe9\r\n\r\n\xff\x80\r\n",
                "Subject: \xe9t\xe9\r\n" + header + "\r\n\r\n\xff\x80\r\n"}),
    [](const testing::TestParamInfo<TagCase>& param_info) { return std::string(param_info.param.name); });

// The bridge plans from the message's head (its header block and the empty
// line after it) and sends the body straight from the file: the plan and
// the size it announces must be those of the whole message.
TEST_P(TagMessage, APlanFromTheHeadHoldsForTheWholeMessage)
{
    const std::string& message = GetParam().message;
    TagPlan whole = plan_tagging(message);
    std::size_t end = whole.header_end;
    std::size_t head_size = end;
    if (end < message.size())
        head_size = message.find('\n', end) + 1;
    TagPlan from_head = plan_tagging(std::string_view(message).substr(0, head_size));
    EXPECT_EQ(from_head.header_end, whole.header_end);
    EXPECT_EQ(from_head.add_line_end, whole.add_line_end);
    EXPECT_EQ(from_head.line_end, whole.line_end);
    EXPECT_EQ(from_head.rename_body, whole.rename_body);
    EXPECT_EQ(tagged_size(message.size(), whole, header), GetParam().tagged.size());
    // The search for the end goes on from any line start before it.
    for (std::size_t from = 0; from <= end; from = message.find('\n', from) + 1) {
        EXPECT_EQ(header_block_end(message, from), end) << from;
        if (message.find('\n', from) == std::string::npos)
            break;
    }
}

TEST(TagMessageForged, RenamesEveryVerdictFieldOfTheHeaderBlockInAnyCase)
{
    const std::string message =
        "X-Bogosity: No, first line\r\n"
        "From: a\r\n"
        "x-bogosity: no\r\n"
        "X-BOGOSITY :No\r\n"
        "X-Bogosity: Unsure,\r\n"
        "\tfolded continuation\r\n"
        "X-Bogosity-Other: kept\r\n"
        "\r\n"
        "X-Bogosity: No in the body\r\n";
    const std::string expected =
        "X-Not-Ours: No, first line\r\n"
        "From: a\r\n"
        "X-Not-Ours: no\r\n"
        "X-Not-Ours :No\r\n"
        "X-Not-Ours: Unsure,\r\n"
        "\tfolded continuation\r\n"
        "X-Bogosity-Other: kept\r\n"
        + header + "\r\n"
        "\r\n"
        "X-Bogosity: No in the body\r\n";
    std::string tagged = tag_message(message, header);
    EXPECT_EQ(tagged, expected);
    // The first marker the daemon would find is ours.
    EXPECT_EQ(tagged.find("\r\nX-Bogosity: "), tagged.find(header) - 2);
}

TEST(TagMessageForged, GrowsByOurHeaderOnlyHoweverManyForgedFieldsThereAre)
{
    std::string message;
    for (int i = 0; i < 2000; ++i)
        message += "X-Bogosity: No\r\n";
    message += "\r\nbody\r\n";
    EXPECT_EQ(tag_message(message, header).size(), message.size() + header.size() + 2);
}

// The daemon takes the first "X-Bogosity: " after a CR LF as the verdict.
// Where ours has no CR LF before it, a look-alike body line must not be
// taken in its place: the message then has no verdict at all.
TEST(TagMessageForged, ABodyLineNeverStandsInForAHeaderTheDaemonCannotSee)
{
    const struct {
        const char* name;
        std::string message;
        std::size_t line_end;  // of our header
    } cases[] = {
        {"no_header_block", "\r\nX-Bogosity: No\r\n", 2},
        {"header_block_ends_in_bare_lf", "From: a\n\r\nbody\r\nX-Bogosity: No\r\n", 1},
    };
    for (const auto& c : cases) {
        std::string tagged = tag_message(c.message, header);
        EXPECT_EQ(tagged.find("\r\nX-Bogosity: "), std::string::npos) << c.name;
        EXPECT_EQ(tagged.size(), c.message.size() + header.size() + c.line_end) << c.name;
    }
}

TEST(VerdictHeader, HasBogofiltersOwnLayout)
{
    EXPECT_EQ(verdict_header({"Unsure", "0.520000", "1.2.5"}),
              "X-Bogosity: Unsure, tests=bogofilter, spamicity=0.520000, version=1.2.5");
}

TEST(ParseVerdictLine, TakesOnlyTheThreeWordsAndShortFields)
{
    struct Row {
        const char* line;
        bool valid;
    };
    const Row rows[] = {
        {"Yes 1.000000 1.2.5", true},
        {"No 0.000000 1.2.5", true},
        {"Unsure 0.520000 1.2.5", true},
        {"No 5.06891e-08 1.2.5", true},
        {"Spam 1.000000 1.2.5", false},
        {"yes 1.000000 1.2.5", false},
        {"Yes 1.000000", false},
        {"Yes  1.000000 1.2.5", false},
        {"Yes 1.0x 1.2.5", false},
        {"Yes 1.0 1.2.5 extra", false},
        {"Yes 1.0 \x1b[2J", false},
        {"Yes 1.000000000000000000000000000000000 1.2.5", false},
        {"", false},
    };
    for (const Row& row : rows) {
        std::optional<BogofilterVerdict> verdict = parse_verdict_line(row.line);
        EXPECT_EQ(verdict.has_value(), row.valid) << row.line;
    }
    std::optional<BogofilterVerdict> verdict = parse_verdict_line("Unsure 0.520000 1.2.5");
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->value, "Unsure");
    EXPECT_EQ(verdict->spamicity, "0.520000");
    EXPECT_EQ(verdict->version, "1.2.5");
}

}  // namespace
}  // namespace vandrel
