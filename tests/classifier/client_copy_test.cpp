// A mail client's copy made back into the server's message: whatever the
// bridge tagged comes back byte for byte, and what a client changed
// further is said.
#include "classifier/bridge_answer.hpp"
#include "classifier/client_copy.hpp"
#include "classifier/message_file.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>

namespace vandrel {
namespace {

const std::string header = "X-Bogosity: Yes, tests=bogofilter, spamicity=0.999999, version=1.2.5";

// The copy the bridge makes of `message`, as the client gets it.
std::string tagged(const std::string& message)
{
    test::TempDir dir;
    test::write_file(dir / "message", message);
    MessageFile file = open_message_file(dir / "message");
    TaggedAnswer answer;
    EXPECT_TRUE(plan_tagged_answer(&file, header, &answer)) << file.problem;
    UniqueFd out(open((dir / "answer").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    std::string problem;
    EXPECT_TRUE(write_tagged_answer(out.get(), "x\n", file, answer, &problem)) << problem;
    return test::read_file(dir / "answer").substr(2);
}

std::string with_lf(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c != '\r')
            out += c;
    }
    return out;
}

TEST(ClientCopy, WhatTheBridgeTaggedComesBackAsTheServerSentIt)
{
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"plain", "From: a@b\r\nSubject: hi\r\n\r\nhello\r\n"},
        {"forged", "From: a@b\r\nX-Bogosity: No, tests=bogofilter\r\nSubject: hi\r\n\r\nhello\r\n"},
        {"forged_in_any_case_and_spaced",
         "x-bogosity : no\r\nFrom: a@b\r\nX-BOGOSITY:\tUnsure,\r\n folded on\r\n\r\nhello\r\n"},
        // A sender's own X-Not-Ours fields stay as they came, before and
        // after the renamed ones.
        {"fields_named_like_ours_renamed",
         "X-Not-Ours: mine\r\nX-Bogosity: No\r\nX-Not-Ours: mine too\r\nX-Bogosity: No\r\n\r\n"
         "X-Not-Ours: in the body\r\n"},
        {"body_look_alikes_kept", "From: a@b\r\n\r\nX-Bogosity: No\r\nX-Not-Ours: x\r\n"},
        // Where ours cannot be seen by the daemon, the body's look-alikes
        // are renamed too, and named back.
        {"no_header_block", "\r\nX-Bogosity: No\r\nbody\r\n"},
        {"header_block_ends_in_bare_lf",
         "From: a\n\r\nbody\r\nx-bogosity: No\r\nX-Bogosity: No\r\n"},
        {"a_foreign_filters_verdict",
         "X-Bogosity: Spam, tests=bogofilter, spamicity=0.9\r\n\r\nx\r\n"},
    };
    for (const auto& c : cases) {
        const std::string copy = tagged(c.message);
        ServerCopy server = server_copy_of(copy);
        EXPECT_TRUE(server.was_tagged) << c.name;
        EXPECT_EQ(server.message, c.message) << c.name;
        EXPECT_FALSE(server.line_ends_restored) << c.name;
        EXPECT_FALSE(server.renamed_incomplete) << c.name;
    }
}

TEST(ClientCopy, ChangesOfAClientAreUndoneWhereTheyCanBeAndSaid)
{
    const std::string message =
        "From: a@b\r\nX-Bogosity: No\r\nMessage-ID: <1@b>\r\n\r\nhello\r\nX-Bogosity: body\r\n";
    const std::string copy = tagged(message);

    // Saved with LF line ends: they are CR LF again.
    ServerCopy server = server_copy_of(with_lf(copy));
    EXPECT_EQ(server.message, message);
    EXPECT_TRUE(server.line_ends_restored);

    // A field added after ours: ours is still found and taken out.
    std::string with_status = copy;
    with_status.insert(with_status.find("\r\n\r\n") + 2, "Status: RO\r\n");
    server = server_copy_of(with_status);
    EXPECT_TRUE(server.was_tagged);
    std::string expected = message;
    expected.insert(expected.find("\r\n\r\n") + 2, "Status: RO\r\n");
    EXPECT_EQ(server.message, expected);

    // More renamed fields than our header names: the rest stay renamed.
    std::string many;
    for (int i = 0; i < 20; ++i)
        many += "X-Bogosity: No\r\n";
    server = server_copy_of(tagged(many + "\r\nbody\r\n"));
    EXPECT_TRUE(server.renamed_incomplete);
    EXPECT_EQ(server.message.substr(0, 16 * 16), many.substr(0, 16 * 16));
    EXPECT_EQ(server.message.substr(16 * 16, 16), "X-Not-Ours: No\r\n");

    // A copy that never came through us is as it is.
    server = server_copy_of(message);
    EXPECT_FALSE(server.was_tagged);
    EXPECT_EQ(server.message, message);
}

TEST(ClientCopy, OnlyOurOwnFormOfVerdictHeaderCounts)
{
    const struct {
        std::string line;
        bool ours;
    } cases[] = {
        {header, true},
        {header + ", renamed=1+3:x-bogosity+more", true},
        {"X-Bogosity: Unsure, tests=bogofilter, spamicity=0.500000, version=1.2.5", true},
        {"X-Bogosity: Spam, tests=bogofilter, spamicity=0.999999, version=1.2.5", false},
        {"x-bogosity: Yes, tests=bogofilter, spamicity=0.999999, version=1.2.5", false},
        {header + ", renamed=", false},
        {header + ", renamed=3+1", false},
        {header + ", renamed=1:X-Other-Na", false},
        {header + ", renamed=1+more+2", false},
        {header + " trailing", false},
        {"X-Bogosity: Yes, tests=bogofilter, spamicity=, version=1.2.5", false},
    };
    for (const auto& c : cases) {
        RenamedNote note;
        EXPECT_EQ(is_our_verdict_header(c.line, &note), c.ours) << c.line;
    }
    RenamedNote note;
    ASSERT_TRUE(is_our_verdict_header(header + ", renamed=1+3:x-bogosity+more", &note));
    ASSERT_EQ(note.fields.size(), 2U);
    EXPECT_EQ(note.fields[1].place, 3U);
    EXPECT_EQ(note.fields[1].spelling, "x-bogosity");
    EXPECT_FALSE(note.complete);
}

}  // namespace
}  // namespace vandrel
