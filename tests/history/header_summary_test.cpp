// What the history keeps of a header, decoded for display, and the text
// rules every shown string follows.
#include "history/display_text.hpp"
#include "history/header_summary.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace vandrel::test {
namespace {

using namespace std::string_literals;

// One message and what its summary must hold. An expected value of nullopt means the field must be
// unset, which is not the same as an empty string: a Subject of blanks alone, as in
// EmptySubjectLeftOut, counts as no subject.
struct SummaryRow {
    const char* name;
    std::string message;
    std::optional<std::string> from;
    std::optional<std::string> subject;
};

// In ControlCharactersBlanked the escape byte becomes a space, while the blank left by the closing
// \x07 is trimmed off the end. LongSubjectCut needs header_field_limit to be at most 5000, the
// length of its input. In the last row X-Long alone fills header_read_limit, so the From after it
// is never reached, yet the Subject before it still counts. The RawLatin1 literal is split because
// a hex escape would take the following "e" as another digit.
const SummaryRow summary_rows[] = {
    {"Plain", "From: Anna <anna@example.org>\r\nSubject: Hello\r\n\r\nbody\r\n",
     "Anna <anna@example.org>", "Hello"},
    {"EncodedWordsInTheirCharsets",
     "From: =?iso-8859-1?q?J=F6rg_M=FCller?= <jm@example.org>\r\n"
     "Subject: =?utf-8?b?w4RwZmVs?= und =?koi8-r?b?8NLJ18XU?=\r\n\r\n",
     "Jörg Müller <jm@example.org>", "Äpfel und Привет"},
    {"RawLatin1",
     "From: b@example.org\r\nSubject: Gr\xfc\xdf"
     "e\r\n\r\n",
     "b@example.org", "Grüße"},
    {"FoldedAndTabbed", "Subject: one\r\n\ttwo\r\n three\r\n\r\n", std::nullopt, "one two three"},
    {"ControlCharactersBlanked", "Subject: a\x1b[31mred\x07\r\n\r\n", std::nullopt, "a [31mred"},
    {"ScriptStaysText", "Subject: <script>alert(1)</script>\r\n\r\n", std::nullopt,
     "<script>alert(1)</script>"},
    {"EmptySubjectLeftOut", "From: c@example.org\r\nSubject:   \r\n\r\n", "c@example.org",
     std::nullopt},
    {"LineFeedsOnly", "From: d@example.org\nSubject: lf\n\nSubject: body\n", "d@example.org", "lf"},
    {"BodyIsNotHeader", "From: e@example.org\r\n\r\nSubject: not this\r\n", "e@example.org",
     std::nullopt},
    {"NoHeaderBlock", "\r\nSubject: not a header\r\n", std::nullopt, std::nullopt},
    {"Empty", "", std::nullopt, std::nullopt},
    {"LongSubjectCut", "Subject: " + std::string(5000, 'y') + "\r\n\r\n", std::nullopt,
     std::string(header_field_limit, 'y')},
    {"HeaderPastTheReadLimit",
     "Subject: early\r\nX-Long: " + std::string(header_read_limit, 'z')
         + "\r\nFrom: late@x\r\n\r\n",
     std::nullopt, "early"},
};

class Summaries : public testing::TestWithParam<SummaryRow> {};

TEST_P(Summaries, DecodeForDisplay)
{
    const SummaryRow& row = GetParam();
    HeaderSummary summary = summarize_header(row.message);
    EXPECT_EQ(summary.from, row.from);
    EXPECT_EQ(summary.subject, row.subject);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores only.
INSTANTIATE_TEST_SUITE_P(Headers, Summaries, testing::ValuesIn(summary_rows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HeaderSummary, DateAndMessageId)
{
    HeaderSummary summary = summarize_header("Date: Mon, 02 Jun 2025 10:15:03 +0200\r\n"
                                             "Message-ID: <abc.123@example.org>\r\n\r\n");
    // The date stays as the header wrote it, zone included; no time is computed from it.
    EXPECT_EQ(summary.date, "Mon, 02 Jun 2025 10:15:03 +0200");
    // The angle brackets around the id are dropped.
    EXPECT_EQ(summary.message_id, "abc.123@example.org");
}

TEST(DisplayText, ValidUtf8WithoutControlCharacters)
{
    struct Row {
        const char* name;
        std::string in;
        std::string out;
        std::string lines;  // with keep_lines
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // Bytes that are not valid UTF-8 are replaced one by one, so the three bytes of a surrogate
    // give three U+FFFD. In Controls the s suffix keeps the text after the zero byte. Without
    // keep_lines CR and LF each become a space; with it the pair becomes one line feed and the tab
    // stays.
    const Row rows[] = {
        {"Ascii", "plain", "plain", "plain"},
        {"Utf8Kept", "Grüße €𝄞", "Grüße €𝄞", "Grüße €𝄞"},
        {"StrayByte",
         "a\xff"
         "b",
         "a" + r + "b", "a" + r + "b"},
        {"CutSequence", "a\xc3", "a" + r, "a" + r},
        {"Overlong", "\xc0\xaf", r + r, r + r},
        {"Surrogate", "\xed\xa0\x80", r + r + r, r + r + r},
        {"PastTheLastCodePoint", "\xf4\x90\x80\x80", r + r + r + r, r + r + r + r},
        {"Controls",
         "a\tb\r\nc\x7f"
         "d\x00"
         "e"s,
         "a b  c d e", "a\tb\nc d e"},
        {"C1Control",
         "a\xc2\x85"
         "b",
         "a b", "a b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(display_text(row.in, 100), row.out);
        EXPECT_EQ(display_text(row.in, 100, true), row.lines);
    }
    // Cut between characters, never inside one.
    EXPECT_EQ(display_text("aé", 2), "a");
    // The limit counts bytes: é takes two, so the whole text needs three, and a limit of 2 drops é
    // entirely.
    EXPECT_EQ(display_text("aé", 3), "aé");
}

}  // namespace
}  // namespace vandrel::test
