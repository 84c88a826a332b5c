// The training ledger: lines of every age read, events added up, lines
// appended whole.
#include "common/training_ledger.hpp"

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vandrel {
namespace {

// Digests as the ledger wants them, 64 lower-case hex digits; k stands in the place of a key. The
// table below keeps k.c_str(), so k has to outlive it.
const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), k(64, 'f');

// Two kinds of fault are kept apart. A bad digest, a missing or unknown kind, or an overlong line
// makes the whole line no ledger line; a copy, key or later word that is not acceptable is left
// out and the lesson still counts.
TEST(TrainingLedger, LinesOfEveryFormAreReadAndOthersPassedOver)
{
    const struct {
        std::string line;
        // False means that parsing gives nothing at all, and the three fields after it are then
        // not looked at.
        bool ours;
        const char* copy;
        const char* from;
        const char* key;
    } cases[] = {
        {a + " spam", true, "", "", ""},
        {a + " ham Messages/NONSPAM/00300012.msg", true, "Messages/NONSPAM/00300012.msg", "", ""},
        {a + " ham Messages/00300012-1.msg", true, "Messages/00300012-1.msg", "", ""},
        {a + " spam Messages/SPAM/1.msg from=Messages/NONSPAM/1.msg key=" + k, true,
         "Messages/SPAM/1.msg", "Messages/NONSPAM/1.msg", k.c_str()},
        {a + " ham key=" + k, true, "", "", k.c_str()},
        {a + " forgotten", true, "", "", ""},
        {a + " ham Messages/NONSPAM/1.msg later=words", true, "Messages/NONSPAM/1.msg", "", ""},
        // Not copies of the daemon's: elsewhere, hidden, a path that climbs.
        {a + " ham /etc/passwd", true, "", "", ""},
        {a + " ham Messages/SPAM/.hidden", true, "", "", ""},
        {a + " ham Messages/../../x.msg", true, "", "", ""},
        {a + " ham key=short", true, "", "", ""},
        {a + " unsure", false, "", "", ""},
        {a, false, "", "", ""},
        {std::string(64, 'A') + " ham", false, "", "", ""},
        {std::string(63, 'a') + " ham", false, "", "", ""},
        {a + " ham Messages/SPAM/" + std::string(500, 'x'), false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& t : cases) {
        std::optional<LedgerLine> line = parse_ledger_line(t.line);
        // An assertion, not an expectation: the lines below read through the optional.
        ASSERT_EQ(line.has_value(), t.ours) << t.line;
        if (!line)
            continue;
        EXPECT_EQ(line->copy, t.copy) << t.line;
        EXPECT_EQ(line->moved_from, t.from) << t.line;
        EXPECT_EQ(line->key, t.key) << t.line;
        // What is written reads back the same.
        std::string text = ledger_line_text(*line);
        ASSERT_TRUE(text.ends_with('\n'));
        // The parser takes a line without its line feed, while ledger_line_text ends with one, so
        // the last byte is cut off before reading back.
        std::optional<LedgerLine> again = parse_ledger_line(text.substr(0, text.size() - 1));
        ASSERT_TRUE(again) << text;
        EXPECT_EQ(again->kind, line->kind);
        EXPECT_EQ(again->copy, line->copy);
        EXPECT_EQ(again->moved_from, line->moved_from);
        EXPECT_EQ(again->key, line->key);
    }
}

// Later lines win over earlier ones. The first message goes from ham to spam, the second is
// forgotten, and the third is learnt, filed and then moved twice.
TEST(TrainingLedger, EventsAddUpToTheLessonsAsTheyStand)
{
    test::TempDir dir;
    const std::string path = dir / "vandrel-trained";
    // As an older ledger held it: several copies of one message.
    test::write_file(path,
                     a + " ham Messages/NONSPAM/1.msg\n" + a + " ham Messages/UNSURE/2.msg\n" + b
                         + " spam\n");
    // In each event the fourth field is the name the copy had before and the fifth is the key. A
    // kind of std::nullopt forgets the message.
    ASSERT_TRUE(append_to_ledger(
        path,
        {{a, LessonKind::spam, "Messages/SPAM/1.msg", "Messages/NONSPAM/1.msg", {}},
         {b, std::nullopt, {}, {}, {}},
         {c, LessonKind::ham, {}, {}, k},
         {c, LessonKind::ham, "Messages/NONSPAM/3.msg", {}, {}},
         {c, LessonKind::spam, "Messages/SPAM/3.msg", "Messages/NONSPAM/3.msg", {}},
         {c, LessonKind::ham, "Messages/NONSPAM/3-1.msg", "Messages/SPAM/3.msg", {}}}));
    Ledger ledger;
    ASSERT_TRUE(read_ledger(path, &ledger));
    // Only a and c are left, since b was forgotten by its last event.
    EXPECT_EQ(ledger.lessons().size(), 2U);
    ASSERT_TRUE(ledger.find(a));
    EXPECT_EQ(ledger.find(a)->kind, LessonKind::spam);
    // The move takes NONSPAM/1.msg out and puts SPAM/1.msg at the end; UNSURE/2.msg was not named
    // by it and stays first.
    EXPECT_EQ(ledger.find(a)->copies,
              (std::vector<std::string>{"Messages/UNSURE/2.msg", "Messages/SPAM/1.msg"}));
    EXPECT_EQ(ledger.find(b), nullptr);
    // The key came with c's first line alone. The lines after it carry none, and that must not
    // wipe it out.
    EXPECT_EQ(ledger.digest_of_key(k), c);
    EXPECT_EQ(ledger.find(c)->copies, std::vector<std::string>{"Messages/NONSPAM/3-1.msg"});

    // A moved copy is found by its old names, however often it moved.
    for (const char* old : {"Messages/NONSPAM/3.msg", "Messages/SPAM/3.msg"}) {
        // The first old name takes two steps, NONSPAM/3.msg to SPAM/3.msg to NONSPAM/3-1.msg, and
        // the answer must be the end of that chain, not the next step.
        std::optional<MovedCopy> moved = ledger.moved(old);
        ASSERT_TRUE(moved) << old;
        EXPECT_EQ(moved->digest, c);
        EXPECT_EQ(moved->now, "Messages/NONSPAM/3-1.msg") << old;
    }
    // A copy's present name is not a moved one, so it gives nothing.
    EXPECT_EQ(ledger.moved("Messages/NONSPAM/3-1.msg"), std::nullopt);
    EXPECT_EQ(ledger.moved("Messages/NONSPAM/1.msg")->now, "Messages/SPAM/1.msg");
}

TEST(TrainingLedger, AnAppendAfterALineCutShortStartsALineOfItsOwn)
{
    test::TempDir dir;
    const std::string path = dir / "vandrel-trained";
    // The second line breaks off inside its kind and has no line feed, as after a write that did
    // not finish.
    test::write_file(path, a + " ham\n" + b + " sp");
    ASSERT_TRUE(append_to_ledger(path, {{c, LessonKind::spam, {}, {}, {}}}));
    // The append puts a line feed first. Without it the new digest would run on from " sp" and the
    // new lesson would be lost with the broken one.
    EXPECT_EQ(test::read_file(path), a + " ham\n" + b + " sp\n" + c + " spam\n");
    Ledger ledger;
    ASSERT_TRUE(read_ledger(path, &ledger));
    // The lessons are a and c; the broken line for b is passed over without making the read fail.
    EXPECT_EQ(ledger.lessons().size(), 2U);
    EXPECT_TRUE(ledger.find(c));

    // No ledger yet is an empty one; one that cannot be read is an error.
    Ledger none;
    EXPECT_TRUE(read_ledger(dir / "missing", &none));
    EXPECT_TRUE(none.lessons().empty());
    // A folder stands in for a ledger that is there but cannot be read as a file.
    EXPECT_FALSE(read_ledger(dir.path(), &none));
}

}  // namespace
}  // namespace vandrel
