// Lessons read from the training ledger, and what a row shows of them.
#include "history/ledger.hpp"
#include "history/row_lesson.hpp"
#include "tests/history/history_fixture.hpp"

#include <filesystem>

namespace vandrel::test {
namespace {

// A ledger as vandrel-train writes it, with lines of other forms among.
const std::string ledger_fixture = digest_of('a') + " spam Messages/SPAM/00100001.msg\n"
    + digest_of('b') + " ham\n" + digest_of('c') + " ham Messages/NONSPAM/00100003.msg\n"
    + digest_of('c') + " ham Messages/NONSPAM/00200009.msg\n" + "not-a-digest spam\n"
    + digest_of('d') + " maybe\n" + digest_of('e') + " spam one too many\n" + digest_of('f')
    + " spam " + std::string(600, 'x') + "\n" + digest_of('9') + " ham";  // cut off: no line end

// Feeds one ledger text holding good and bad lines through read_ledger. A line counts when it is a
// digest, spam or ham, at most one path, and a line end. The bad ones fail by their digest, their
// kind, a surplus of words, a path of 600 characters, or a missing line end.
TEST(Ledger, ReadsEveryLessonAndSkipsWhatIsNoLine)
{
    TempDir home;
    std::filesystem::create_directory(home / "Bogofilter");
    write_file(home / "Bogofilter/vandrel-trained", ledger_fixture);
    EXPECT_EQ(ledger_path(home.path()), home / "Bogofilter/vandrel-trained");
    Lessons lessons = read_ledger(ledger_path(home.path()));
    // Nine lines leave three lessons: a, b and c. The two lines of c share one digest and so make
    // one entry.
    ASSERT_EQ(lessons.size(), 3u);
    EXPECT_EQ(lessons[digest_of('a')].kind, "spam");
    EXPECT_EQ(lessons[digest_of('a')].copies,
              std::vector<std::string>{"Messages/SPAM/00100001.msg"});
    EXPECT_EQ(lessons[digest_of('b')].kind, "ham");
    // A line without a path is still a lesson; it only names no copy.
    EXPECT_TRUE(lessons[digest_of('b')].copies.empty());
    // Lines of one digest gather their paths in one lesson, so the second line of c adds to the
    // first and does not replace it.
    EXPECT_EQ(lessons[digest_of('c')].copies.size(), 2u);
    // A ledger that does not exist reads as no lessons rather than as a failure.
    EXPECT_TRUE(read_ledger(home / "missing").empty());
}

TEST(RowLesson, TheLessonAndWhereTheCopyLiesNow)
{
    TempDir home;
    for (const char* folder : {"Messages/SPAM", "Messages/NONSPAM", "Messages/UNSURE"})
        std::filesystem::create_directories(home / folder);
    Lessons lessons;
    lessons[digest_of('a')] = {"spam", {"Messages/SPAM/00100001.msg"}};
    // The copy of another name is listed first, and both files exist. Taking simply the first
    // existing copy would fail the row of c, whose filed name 00100003.msg must pick the second.
    lessons[digest_of('c')] = {"ham",
                               {"Messages/NONSPAM/00900001.msg", "Messages/NONSPAM/00100003.msg"}};
    // Neither path can be shown: the first climbs out of the home, the second names a file that is
    // not created below. The row of e must then fall back to its filed copy.
    lessons[digest_of('e')] = {"spam", {"../../etc/passwd", "Messages/SPAM/gone.msg"}};
    write_file(home / "Messages/SPAM/00100001.msg", "x");
    write_file(home / "Messages/NONSPAM/00900001.msg", "x");
    write_file(home / "Messages/NONSPAM/00100003.msg", "x");
    write_file(home / "Messages/UNSURE/00100005.msg", "x");
    write_file(home / "Messages/UNSURE/00100006.msg", "x");

    struct Row {
        const char* name;
        char id;
        // The path the history holds for the message, put into message.copy; nullopt stands for a
        // message that was not filed.
        std::optional<std::string> filed;
        std::optional<std::string> taught;
        std::optional<std::string> copy;
    };
    const Row rows[] = {
        {"TaughtAndMoved", 'a', "Messages/UNSURE/00100001.msg", "spam",
         "Messages/SPAM/00100001.msg"},
        {"TheCopyOfItsOwnName", 'c', "Messages/UNSURE/00100003.msg", "ham",
         "Messages/NONSPAM/00100003.msg"},
        {"TaughtCopiesGoneTheFiledOneStays", 'e', "Messages/UNSURE/00100005.msg", "spam",
         "Messages/UNSURE/00100005.msg"},
        {"NotTaught", '6', "Messages/UNSURE/00100006.msg", std::nullopt,
         "Messages/UNSURE/00100006.msg"},
        {"CopyExpired", '7', "Messages/UNSURE/00100007.msg", std::nullopt, std::nullopt},
        {"NeverFiled", '8', std::nullopt, std::nullopt, std::nullopt},
        {"NoPathOfOurs", '9', "Messages/../../etc/passwd", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MessageRow message;
        message.id = digest_of(row.id);
        message.copy = row.filed;
        RowLesson view = row_lesson(message, lessons, home.path());
        EXPECT_EQ(view.taught, row.taught);
        EXPECT_EQ(view.copy, row.copy);
    }
}

// A copy path is Messages/, then optionally SPAM, NONSPAM or UNSURE, then a file name. The check
// takes the text alone, so none of these files has to exist.
TEST(RowLesson, OnlyPathsOfFiledCopiesAreCopyPaths)
{
    // The refused rows each break one rule: no file name, an unlisted folder, a step upwards, a
    // name starting with a dot or dash, a space, an absolute path, the wrong letter case, and no
    // text at all.
    const std::pair<const char*, bool> rows[] = {
        {"Messages/SPAM/00100001.msg", true},
        {"Messages/NONSPAM/00100001-1.msg", true},
        {"Messages/UNSURE/a_b.msg", true},
        {"Messages/00100001.msg", true},
        {"Messages/SPAM/", false},
        {"Messages/OTHER/00100001.msg", false},
        {"Messages/SPAM/../x.msg", false},
        {"Messages/SPAM/.hidden", false},
        {"Messages/SPAM/-option", false},
        {"Messages/SPAM/a b.msg", false},
        {"/etc/passwd", false},
        {"messages/SPAM/x.msg", false},
        {"", false},
    };
    for (const auto& [path, fits] : rows)
        EXPECT_EQ(is_copy_path(path), fits) << path;
}

}  // namespace
}  // namespace vandrel::test
