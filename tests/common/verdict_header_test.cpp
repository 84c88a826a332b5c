/*
 * Checks how the X-Bogosity header in a classifier's output becomes a category, a flag that the
 * marker was seen, and a spamicity where one is given. One table of outputs feeds two tests: the
 * first parses each output through a helper, the second feeds a VerdictScanner the same bytes in
 * pieces and expects the same result. A scanner carries its state from one feed to the next, so
 * each trial starts a new one and asks for the verdict after the last piece. A final test writes
 * headers with verdict_header and reads them back.
 */
#include "common/verdict_header.hpp"

#include "tests/support/verdict_reading.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vandrel {
namespace {

using namespace std::string_literals;

struct VerdictCase {
    const char* name;
    std::string output;
    Category category;
    // Tells two errors apart: a marker with a value that is not understood, such as "Maybe", gives
    // ERROR with true, and output without a marker gives ERROR with false.
    bool marker_found;
    // Rows that leave this out expect no spamicity. That includes numbers past 1, words, and a
    // spamicity on another line or too far along the value; none of these changes the category.
    std::optional<double> spamicity = std::nullopt;
};

// The marker counts only after a carriage return and line feed, in its exact case and with a blank
// after the colon, so one on the very first line is not found. The value is matched by how it
// begins, whatever its case: "Nothing" is a No, but "Uns" is too short for Unsure. The first
// marker decides even when its value is unknown, and one that comes after a zero byte is not seen.
const VerdictCase verdict_cases[] = {
    {"Yes", "From: a\r\nX-Bogosity: Yes, tests=x\r\n\r\nbody", Category::SPAM, true},
    {"No", "From: a\r\nX-Bogosity: No, tests=x\r\n\r\n", Category::NONSPAM, true},
    {"Unsure", "From: a\r\nX-Bogosity: Unsure, tests=x\r\n\r\n", Category::UNSURE, true},
    {"LowerCaseYes", "From: a\r\nX-Bogosity: yes\r\n", Category::SPAM, true},
    {"LowerCaseUnsure", "From: a\r\nX-Bogosity: unsure\r\n", Category::UNSURE, true},
    {"CapitalNo", "From: a\r\nX-Bogosity: NO\r\n", Category::NONSPAM, true},
    {"PrefixNothingIsNo", "From: a\r\nX-Bogosity: Nothing\r\n", Category::NONSPAM, true},
    {"PrefixYesterdayIsYes", "From: a\r\nX-Bogosity: Yesterday\r\n", Category::SPAM, true},
    {"UnknownValue", "From: a\r\nX-Bogosity: Maybe\r\n", Category::ERROR, true},
    {"ValueCutShort", "From: a\r\nX-Bogosity: Uns", Category::ERROR, true},
    {"EmptyValueAtEnd", "From: a\r\nX-Bogosity: ", Category::ERROR, true},
    {"NoMarker", "From: a\r\nSubject: b\r\n\r\nbody\r\n", Category::ERROR, false},
    {"MarkerOnFirstLine", "X-Bogosity: Yes\r\nFrom: a\r\n", Category::ERROR, false},
    {"NoBlankAfterColon", "From: a\r\nX-Bogosity:Yes\r\n", Category::ERROR, false},
    {"HeaderNameCaseMatters", "From: a\r\nx-bogosity: Yes\r\n", Category::ERROR, false},
    {"LineFeedOnly", "From: a\nX-Bogosity: Yes\n", Category::ERROR, false},
    {"ZeroByteBeforeHeader", "From: a\0\r\nX-Bogosity: Yes\r\n"s, Category::ERROR, false},
    {"ZeroByteAfterHeader", "From: a\r\nX-Bogosity: No\r\n\0X-Bogosity: Yes"s, Category::NONSPAM,
     true},
    {"FirstMarkerCounts", "A: b\r\nX-Bogosity: Maybe\r\nX-Bogosity: Yes\r\n", Category::ERROR,
     true},
    {"ZeroByteInValue", "From: a\r\nX-Bogosity: Un\0sure"s, Category::ERROR, true},
    {"MarkerAfterALongBody", "From: a\r\n" + std::string(70000, 'b') + "\r\nX-Bogosity: No"s,
     Category::NONSPAM, true},
    {"Empty", "", Category::ERROR, false},
    {"Spamicity",
     "From: a\r\nX-Bogosity: Yes, tests=bogofilter, spamicity=0.999912, version=1.2.5\r\n",
     Category::SPAM, true, 0.999912},
    {"SpamicityOfAnUnknownValue", "From: a\r\nX-Bogosity: Maybe, spamicity=0.25\r\n",
     Category::ERROR, true, 0.25},
    {"SpamicityPastOne", "From: a\r\nX-Bogosity: Yes, spamicity=1.5\r\n", Category::SPAM, true},
    {"SpamicityNoNumber", "From: a\r\nX-Bogosity: No, spamicity=high\r\n", Category::NONSPAM, true},
    {"SpamicityOnTheNextLineIsNotOurs", "From: a\r\nX-Bogosity: No\r\nX-A: spamicity=0.5\r\n",
     Category::NONSPAM, true},
    {"SpamicityPastTheValuesBound",
     "From: a\r\nX-Bogosity: No, " + std::string(200, 'x') + " spamicity=0.5\r\n",
     Category::NONSPAM, true},
};

class VerdictTable : public testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTable, MapsTheHeaderValue)
{
    const VerdictCase& c = GetParam();
    HeaderVerdict v = test::parse_verdict(c.output);
    EXPECT_EQ(v.category, c.category);
    EXPECT_EQ(v.marker_found, c.marker_found);
    EXPECT_EQ(v.spamicity, c.spamicity);
}

// The output reaches the daemon in pieces cut anywhere: the verdict must not
// depend on where.
TEST_P(VerdictTable, IsTheSameHoweverTheOutputIsCut)
{
    const VerdictCase& c = GetParam();
    const std::string& out = c.output;
    // Short outputs are cut at every byte. Long ones, such as the one of some 70000 bytes, are cut
    // at 0, 997, 1994 and so on, as trying each place would scan the whole output 70000 times.
    const std::size_t step = out.size() > 200 ? 997 : 1;
    // The end is included: a cut at 0 makes the first piece empty and a cut at the size the
    // second, and neither may alter the verdict.
    for (std::size_t cut = 0; cut <= out.size(); cut += step) {
        VerdictScanner two;
        two.feed(std::string_view(out).substr(0, cut));
        two.feed(std::string_view(out).substr(cut));
        EXPECT_EQ(two.verdict().category, c.category) << "cut at " << cut;
        EXPECT_EQ(two.verdict().marker_found, c.marker_found) << "cut at " << cut;
        EXPECT_EQ(two.verdict().spamicity, c.spamicity) << "cut at " << cut;
    }
    if (out.size() > 200)
        return;
    // One byte at a time is the hardest split, as the marker, the value and the number all have to
    // be put together across feeds.
    VerdictScanner bytes;
    for (char byte : out)
        bytes.feed(std::string_view(&byte, 1));
    EXPECT_EQ(bytes.verdict().category, c.category);
    EXPECT_EQ(bytes.verdict().marker_found, c.marker_found);
    EXPECT_EQ(bytes.verdict().spamicity, c.spamicity);
}

// The row's name becomes part of the test's name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Verdicts, VerdictTable, testing::ValuesIn(verdict_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// The header the bridge writes is the header the daemon reads.
TEST(VerdictHeaderRoundTrip, EachValueTheBridgeWritesIsReadAsItsCategory)
{
    const std::pair<const char*, Category> values[] = {
        {"Yes", Category::SPAM}, {"No", Category::NONSPAM}, {"Unsure", Category::UNSURE}};
    for (const auto& [value, category] : values) {
        // A line has to come before the header, since a marker on the first line is not found.
        const std::string tagged =
            "From: a\r\n" + verdict_header({value, "0.500000", "1.2.5"}) + "\r\n\r\nbody\r\n";
        const HeaderVerdict read = test::parse_verdict(tagged);
        EXPECT_TRUE(read.marker_found) << value;
        EXPECT_EQ(read.category, category) << value;
        // 0.5 has an exact binary form, so comparing for equality holds.
        EXPECT_EQ(read.spamicity, 0.5) << value;
    }
}

}  // namespace
}  // namespace vandrel
