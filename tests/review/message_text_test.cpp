// A filed copy read for the page, and the classifier's explanation read
// from its verbose output.
#include "review/classifier_why.hpp"
#include "review/message_text.hpp"

#include <gtest/gtest.h>

namespace vandrel {
namespace {

// Gives a multipart message and a classifier's verbose output to their parsers and compares the
// results with values written out by hand. message_text_of yields decoded header fields and a list
// of parts; parse_verbose_output yields a verdict and the words ranked by how far their weight
// lies from 0.5. Failure is reported in the result itself, through the read flag or the error
// text.
TEST(MessageText, TheFieldsAndTheTextOfEveryPartDecoded)
{
    // Charsets and encodings are mixed on purpose: =F6 is one ISO-8859-1 byte, =C3=BC two UTF-8
    // bytes, and both must come out as UTF-8. The "=" at a line's end is a soft break that
    // vanishes, and the base64 has a blank in it that the decoder must skip.
    const std::string message =
        "From: =?iso-8859-1?q?J=F6rg?= <j@example.org>\r\n"
        "To: a@example.org, =?utf-8?b?QsO2?= <b@example.org>\r\n"
        "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
        "Date: Mon, 02 Jun 2025 10:15:03 +0200\r\n"
        "Message-ID: <m1@example.org>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\nS=FC=DF und =\r\nweiter\r\n"
        "--b1\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n"
        "PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pjxi PkJvbGQ8L2I+\r\n"
        "--b1\r\nContent-Type: image/png; name=\"p.png\"\r\n"
        "Content-Disposition: attachment; filename=\"p.png\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n"
        "--b1--\r\n";
    MessageText text = message_text_of(message);
    ASSERT_TRUE(text.read);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"From", "Jörg <j@example.org>"},
        {"To", "a@example.org, Bö <b@example.org>"},
        {"Subject", "Grüße"},
        {"Date", "Mon, 02 Jun 2025 10:15:03 +0200"},
        {"Message-ID", "m1@example.org"},
    };
    // Order counts in this comparison. Message-ID loses its angle brackets while addresses keep
    // theirs, and MIME-Version and Content-Type are not listed.
    EXPECT_EQ(text.fields, fields);
    // The multipart container is not a part of its own. ASSERT guards the indexing below.
    ASSERT_EQ(text.parts.size(), 3u);
    EXPECT_EQ(text.parts[0].type, "text/plain");
    EXPECT_TRUE(text.parts[0].has_text);
    // No line end follows "weiter": the CRLF before a boundary belongs to the boundary.
    EXPECT_EQ(text.parts[0].text, "Süß und weiter");
    EXPECT_EQ(text.parts[1].type, "text/html");
    EXPECT_TRUE(text.parts[1].html);
    // Markup is decoded but otherwise left as it was, script element included; the html flag tells
    // the caller what the text is.
    EXPECT_EQ(text.parts[1].text, "<script>alert(1)</script><b>Bold</b>");
    EXPECT_EQ(text.parts[2].type, "image/png");
    EXPECT_FALSE(text.parts[2].has_text);
    EXPECT_EQ(text.parts[2].name, "p.png");
}

TEST(MessageText, APlainMessageIsOneTextPartAndTextIsBounded)
{
    // No Content-Type, so the body counts as text. It is 10 characters over the limit, and
    // text_cut tells a shortened text from one that just fits.
    MessageText text =
        message_text_of("Subject: s\r\n\r\n" + std::string(part_text_limit + 10, 'x'));
    ASSERT_EQ(text.parts.size(), 1u);
    EXPECT_TRUE(text.parts[0].has_text);
    EXPECT_EQ(text.parts[0].text.size(), part_text_limit);
    EXPECT_TRUE(text.parts[0].text_cut);
    EXPECT_FALSE(read_message_text("/nonexistent/copy.msg").read);
}

TEST(ClassifierWhy, TheWordsThatCountedHeaviestFirst)
{
    // The rows try the parser: a word with quotes inside it, a count that is no number, and an
    // unquoted summary row that is not a word.
    const std::string output =
        "X-Bogosity: Unsure, tests=bogofilter, spamicity=0.499999, version=1.2.5\n"
        "                                        n    pgood     pbad      fw     U\n"
        "  \"from:friends.example\"               60  1.000000  0.000000  0.000154 +\n"
        "  \"week\"                               89  0.866667  0.616667  0.415751 -\n"
        "  \"click\"                              41  0.000000  0.683333  0.999792 +\n"
        "  \"Regards\"                            64  1.000000  0.066667  0.062627 +\n"
        "  \"say \"hi\"\"                          2  0.000000  0.100000  0.900000 +\n"
        "  \"broken\"                             x  0.000000  0.100000  0.900000 +\n"
        "  N_P_Q_S_s_x_md                       14  0.000002  0.000000  0.499999\n"
        "                                           0.017800  0.520000  0.375000\n";
    ClassifierWhy why = parse_verbose_output(output, 3);
    EXPECT_EQ(why.error, "");
    EXPECT_EQ(why.verdict, "Unsure, tests=bogofilter, spamicity=0.499999, version=1.2.5");
    ASSERT_EQ(why.words.size(), 3u);
    // |fw - 0.5|: 0.499846, 0.499792, 0.437373 (and 0.4 for say "hi").
    EXPECT_EQ(why.words[0].word, "from:friends.example");
    EXPECT_EQ(why.words[1].word, "click");
    EXPECT_EQ(why.words[1].count, 41);
    // spam comes from the pbad column and weight from fw.
    EXPECT_DOUBLE_EQ(why.words[1].spam, 0.683333);
    EXPECT_DOUBLE_EQ(why.words[1].weight, 0.999792);
    EXPECT_EQ(why.words[2].word, "Regards");
    // Room for ten, yet four come back: "week", marked "-", and "broken", with x for its count,
    // are left out.
    EXPECT_EQ(parse_verbose_output(output, 10).words.size(), 4u);  // with say "hi"
    EXPECT_FALSE(parse_verbose_output("garbage\n", 10).error.empty());
}

}  // namespace
}  // namespace vandrel
