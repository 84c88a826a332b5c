// The tagged message as the bridge sends it: the file's bytes, foreign
// verdict headers renamed in place, our header at the end of the header
// block, the body streamed from the file behind the first answer.
#include "classifier/bridge_answer.hpp"
#include "classifier/message_file.hpp"
#include "classifier/tagging.hpp"
#include "classifier/verdict_line.hpp"
#include "common/limits.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/test_support.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace vandrel {
namespace {

const std::string header = "X-Bogosity: No, tests=bogofilter, spamicity=0.000100, version=1.2.5";

// The first answer the daemon reads on its own, before the tagged copy.
const std::string lead = "x\n";

// A file standing in for the daemon's pipe: what is written to it can be
// read back whole once the writing is done, however long it is.
UniqueFd create_output(const std::string& path)
{
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// What the bridge wrote for one message file.
struct Sent {
    bool planned = false;      // plan_tagged_answer took it
    bool head_whole = false;   // the whole file was in memory when it was written
    std::uint64_t length = 0;  // the length planned, which the daemon is told
    std::string output;        // everything written, the first answer included
    std::string problem;
};

// Sends `message` as the bridge does: from a file that it opens and plans
// with our header, then writes behind `first` into an output file.
// `meanwhile` runs on the message's path between the planning and the
// writing.
Sent send_tagged(const std::string& message, std::string_view first = lead,
                 const std::function<void(const std::string&)>& meanwhile = {})
{
    test::TempDir dir;
    const std::string path = dir / "message";
    test::write_file(path, message);
    MessageFile file = open_message_file(path);
    EXPECT_EQ(file.problem, "");
    Sent sent;
    TaggedAnswer answer;
    sent.planned = plan_tagged_answer(&file, header, &answer);
    sent.problem = file.problem;
    if (!sent.planned)
        return sent;
    sent.head_whole = file.whole;
    sent.length = answer.length;
    if (meanwhile)
        meanwhile(path);
    UniqueFd out = create_output(dir / "answer");
    EXPECT_TRUE(out);
    EXPECT_TRUE(write_tagged_answer(out.get(), first, file, answer, &sent.problem));
    sent.output = test::read_file(dir / "answer");
    return sent;
}

// The tagged copy the daemon gets for `message`: what follows the first
// answer, which must come first and whole, and must be as long as planned.
std::string tagged_by_bridge(const std::string& message)
{
    Sent sent = send_tagged(message);
    EXPECT_TRUE(sent.planned) << sent.problem;
    EXPECT_EQ(sent.problem, "");
    EXPECT_EQ(sent.output.substr(0, lead.size()), lead);
    EXPECT_EQ(sent.output.size(), lead.size() + sent.length);
    return sent.output.substr(std::min(lead.size(), sent.output.size()));
}

// Numbered lines, `size` bytes of them: a piece of the body sent twice, out
// of place or not at all shows.
std::string numbered_lines(std::size_t size)
{
    std::string text;
    text.reserve(size + 16);
    char line[24];
    for (int i = 0; text.size() < size; ++i) {
        std::snprintf(line, sizeof line, "line %06d\r\n", i);
        text += line;
    }
    text.resize(size);
    return text;
}

// Equal bytes; otherwise says where they first differ, with a little of
// each around it: the messages here are too long to be shown whole.
testing::AssertionResult same_bytes(std::string_view got, std::string_view expected)
{
    if (got == expected)
        return testing::AssertionSuccess();
    const auto differ = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    const std::size_t at = static_cast<std::size_t>(differ.first - got.begin());
    const std::size_t from = at > 20 ? at - 20 : 0;
    return testing::AssertionFailure()
        << got.size() << " bytes for " << expected.size() << ", first differing at " << at
        << ":\n  got      " << testing::PrintToString(std::string(got.substr(from, 60)))
        << "\n  expected " << testing::PrintToString(std::string(expected.substr(from, 60)));
}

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

class BridgeTagging : public testing::TestWithParam<TagCase> {};

TEST_P(BridgeTagging, InsertsOneHeaderAtTheEndOfTheHeaderBlock)
{
    EXPECT_EQ(tagged_by_bridge(GetParam().message), GetParam().tagged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeTagging,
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
TEST_P(BridgeTagging, APlanFromTheHeadHoldsForTheWholeMessage)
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

TEST(BridgeTaggingForged, RenamesEveryVerdictFieldOfTheHeaderBlockInAnyCase)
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
        + header + ", renamed=1+2:x-bogosity+3:X-BOGOSITY+4\r\n"
        "\r\n"
        "X-Bogosity: No in the body\r\n";
    std::string tagged = tagged_by_bridge(message);
    EXPECT_EQ(tagged, expected);
    // The first marker the daemon would find is ours.
    EXPECT_EQ(tagged.find("\r\nX-Bogosity: "), tagged.find(header) - 2);
}

// The note of renamed fields names so many of them and no more.
TEST(BridgeTaggingForged, GrowsByOurHeaderAndABoundedNoteHoweverManyForgedFieldsThereAre)
{
    std::string message;
    for (int i = 0; i < 2000; ++i)
        message += "X-Bogosity: No\r\n";
    message += "\r\nbody\r\n";
    const std::string note = ", renamed=1+2+3+4+5+6+7+8+9+10+11+12+13+14+15+16+more";
    EXPECT_EQ(tagged_by_bridge(message).size(), message.size() + header.size() + note.size() + 2);
    EXPECT_NE(tagged_by_bridge(message).find(header + note + "\r\n\r\nbody"), std::string::npos);
}

// The daemon takes the first "X-Bogosity: " after a CR LF as the verdict.
// Where ours has no CR LF before it, a look-alike body line must not be
// taken in its place: the message then has no verdict at all.
TEST(BridgeTaggingForged, ABodyLineNeverStandsInForAHeaderTheDaemonCannotSee)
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
        std::string tagged = tagged_by_bridge(c.message);
        EXPECT_EQ(tagged.find("\r\nX-Bogosity: "), std::string::npos) << c.name;
        EXPECT_EQ(tagged.size(), c.message.size() + header.size() + std::strlen(", renamed=1")
                                     + c.line_end)
            << c.name;
    }
}

// Messages larger than the bridge's first read of a file: the head it
// plans from is then only part of the message, and the rest of the body is
// sent from the file, except where the body has to be renamed too.
struct StreamCase {
    const char* name;
    std::string message;
    std::string tagged;
    bool head_whole;  // the body was read into memory to be renamed
};

void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

// Ends with a whole line, so that a line after it starts a line.
const std::string far_body = numbered_lines(200000) + "\r\n";
// Header lines enough that the header block alone takes more than one read.
const std::string many_fields = [] {
    std::string fields;
    for (int i = 0; fields.size() < 70000; ++i)
        fields += "Received: from relay" + std::to_string(i) + "\r\n";
    return fields;
}();

class BridgeTaggingStream : public testing::TestWithParam<StreamCase> {};

TEST_P(BridgeTaggingStream, SendsTheWholeMessageWithItsBodyFromTheFile)
{
    Sent sent = send_tagged(GetParam().message);
    ASSERT_TRUE(sent.planned) << sent.problem;
    EXPECT_EQ(sent.problem, "");
    EXPECT_EQ(sent.head_whole, GetParam().head_whole);
    EXPECT_EQ(sent.length, GetParam().tagged.size());
    EXPECT_TRUE(same_bytes(sent.output, lead + GetParam().tagged));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeTaggingStream,
    testing::Values(
        StreamCase{"body_from_file",
                   "X-Bogosity: Yes\r\nFrom: a\r\n\r\n" + far_body + "X-Bogosity: No\r\n",
                   "X-Not-Ours: Yes\r\nFrom: a\r\n" + header + ", renamed=1\r\n\r\n"
                       + far_body + "X-Bogosity: No\r\n",
                   false},
        StreamCase{"header_block_of_two_reads",
                   many_fields + "\r\n" + far_body,
                   many_fields + header + "\r\n\r\n" + far_body,
                   false},
        StreamCase{"large_header_only", many_fields, many_fields + header + "\r\n", true},
        // Our header cannot be seen by the daemon: a forged field far down
        // the body is renamed as well.
        StreamCase{"forged_far_in_body_no_header_block",
                   "\r\n" + far_body + "X-Bogosity: Yes\r\n",
                   header + ", renamed=1\r\n\r\n" + far_body + "X-Not-Ours: Yes\r\n",
                   true},
        StreamCase{"forged_far_in_body_bare_lf",
                   "From: a\n\r\n" + far_body + "x-bogosity : Yes\r\nX-Bogosity: No\r\n",
                   "From: a\n" + header + ", renamed=1:x-bogosity+2\n\r\n"
                       + far_body + "X-Not-Ours : Yes\r\nX-Not-Ours: No\r\n",
                   true}),
    [](const testing::TestParamInfo<StreamCase>& param_info) { return std::string(param_info.param.name); });

// The first answer shares the last piece's write when both fit in one
// piece and goes out on its own otherwise; either way the daemon gets it
// first and the answer after it, each whole.
TEST(BridgeTaggingStream, TheFirstAnswerComesFirstWithOrWithoutTheLastPiece)
{
    const struct {
        std::size_t first;   // bytes of the first answer
        std::size_t answer;  // bytes of the tagged copy
    } cases[] = {
        {2, 100},   {2, 4094},   {2, 4095},   {2, 4096},  {2, 4097},
        {300, 3796}, {300, 3797}, {8193, 100}, {8193, 5000},
        // Larger than the first read: the last piece begins in the head
        // read, or in the part sent from the file.
        {2, 66000}, {2, 70000},
    };
    const std::string start = "From: a\r\n\r\n";
    for (const auto& c : cases) {
        const std::string first = std::string(c.first - 1, 'L') + "\n";
        const std::string body = numbered_lines(c.answer - header.size() - 2 - start.size());
        Sent sent = send_tagged(start + body, first);
        ASSERT_TRUE(sent.planned) << sent.problem;
        EXPECT_EQ(sent.length, c.answer);
        EXPECT_TRUE(same_bytes(sent.output, first + "From: a\r\n" + header + "\r\n\r\n" + body))
            << c.first << " + " << c.answer;
    }
}

// A file cut short after it was classified: the answer keeps the length
// the daemon was told, made up with blanks, and the cut is reported.
TEST(BridgeTaggingStream, AFileCutShortWhileItIsSentIsMadeUpWithBlanks)
{
    const std::string message = "From: a\r\n\r\n" + far_body;
    const std::size_t cut = 100000;
    Sent sent = send_tagged(message, lead, [&](const std::string& path) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    });
    ASSERT_TRUE(sent.planned) << sent.problem;
    EXPECT_EQ(sent.problem, "the file became shorter while it was sent");
    std::string expected = "From: a\r\n" + header + "\r\n" + message.substr(9, cut - 9);
    expected.resize(message.size() + header.size() + 2, ' ');
    EXPECT_EQ(sent.length, expected.size());
    EXPECT_TRUE(same_bytes(sent.output, lead + expected));
}

// bogofilter's verdict holds only for the bytes it read: a file whose size
// changed since it was opened is not tagged.
TEST(BridgeTaggingStream, AFileThatChangedSinceItWasOpenedIsNotTagged)
{
    test::TempDir dir;
    const std::string path = dir / "message";
    const std::string message = "From: a\r\n\r\n" + far_body;
    test::write_file(path, message);
    MessageFile file = open_message_file(path);
    ASSERT_EQ(file.problem, "");
    ASSERT_FALSE(file.whole);
    test::write_file(path, message + "more\r\n");
    TaggedAnswer answer;
    EXPECT_FALSE(plan_tagged_answer(&file, header, &answer));
    EXPECT_EQ(file.problem, "the file changed while it was classified");
}

// What the daemon takes of `answer`, all of it in the pipe, by its rule for
// an answer whose length it was not told: reads of classifier_piece bytes,
// going on while a read comes back full or it holds less than the message
// file's size. nullopt when the rule waits for more than there is.
std::optional<std::size_t> collected_by_daemon(std::string_view answer, std::size_t file_size)
{
    std::size_t held = 0;
    while (held < answer.size()) {
        const std::size_t got = std::min(classifier_piece, answer.size() - held);
        held += got;
        if (got < classifier_piece && held >= file_size)
            return held;
    }
    return std::nullopt;
}

// The note for a message that cannot be classified: one line without a
// verdict, as long as the file where that is known, and never a multiple
// of a piece, so that the daemon's collecting ends exactly at its end.
TEST(BridgeNoteAnswer, IsPaddedToTheFileAndEndsTheDaemonsCollecting)
{
    const std::string long_path = "/tmp/" + std::string(300, 'p');
    const struct {
        std::string path;
        std::string problem;
        std::optional<std::size_t> size;
        std::string text;     // the line without its padding
        std::size_t length;   // with it and the line end; 0: the text's own
    } cases[] = {
        {"/tmp/m.msg", "No such file or directory", std::nullopt,
         "X-Vandrel-Error: /tmp/m.msg: No such file or directory", 0},
        {"/tmp/m.msg", "too large", 0, "X-Vandrel-Error: /tmp/m.msg: too large", 0},
        {"/tmp/m.msg", "too large", 10, "X-Vandrel-Error: /tmp/m.msg: too large", 0},
        {"/tmp/m.msg", "too large", 5000, "X-Vandrel-Error: /tmp/m.msg: too large", 5000},
        {"/tmp/m.msg", "too large", 4096, "X-Vandrel-Error: /tmp/m.msg: too large", 4097},
        {"/tmp/m.msg", "too large", 8192, "X-Vandrel-Error: /tmp/m.msg: too large", 8193},
        {"/tmp/m.msg", "too large", 1u << 20, "X-Vandrel-Error: /tmp/m.msg: too large",
         (1u << 20) + 1},
        // Outside text never adds a line, nor a verdict the daemon would find.
        {"/tmp/a\r\nX-Bogosity: Yes", "bad\x1b[2J", 4096,
         "X-Vandrel-Error: /tmp/a??X-Bogosity: Yes: bad?[2J", 4097},
        {long_path, "not a regular file", std::nullopt,
         "X-Vandrel-Error: " + long_path.substr(0, 200) + ": not a regular file", 0},
    };
    for (const auto& c : cases) {
        const std::size_t length = c.length != 0 ? c.length : c.text.size() + 2;
        NoteAnswer note = note_answer(c.path, c.problem, c.size);
        EXPECT_EQ(note.text, c.text);
        EXPECT_EQ(note.length, length) << c.text;

        test::TempDir dir;
        UniqueFd out = create_output(dir / "answer");
        ASSERT_TRUE(out);
        ASSERT_TRUE(write_note_answer(out.get(), lead, note));
        const std::string output = test::read_file(dir / "answer");
        const std::string padding(length - c.text.size() - 2, ' ');
        EXPECT_TRUE(same_bytes(output, lead + c.text + padding + "\r\n")) << c.text;
        const std::string_view answer = std::string_view(output).substr(lead.size());
        EXPECT_EQ(collected_by_daemon(answer, c.size.value_or(0)), length) << c.text;
        EXPECT_EQ(answer.find("\r\nX-Bogosity: "), std::string_view::npos) << c.text;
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
