// What a row shows of its lessons, read from the training ledger: the kind
// taught and where the taught copy lies now.
#include "history/row_lesson.hpp"
#include "tests/history/history_fixture.hpp"

#include <filesystem>

namespace vandrel::test {
namespace {

// Writes a training ledger, reads it into a Ledger, and asks row_lesson what a message row should
// show of it. The ledger supplies the kind last taught and the paths of taught copies; the files
// in the temporary home decide which of those paths can still be shown. When no taught copy
// serves, the path filed with the message is tried, and when that is missing or unfit there is no
// copy at all.
TEST(RowLesson, TheLessonAndWhereTheCopyLiesNow)
{
    TempDir home;
    for (const char* folder :
         {"Messages/SPAM", "Messages/NONSPAM", "Messages/UNSURE", "Bogofilter"})
        std::filesystem::create_directories(home / folder);
    // A ledger of an earlier version's lines, and of this one's: a
    // correction that moved a copy, a lesson retraining forgot.
    write_file(home / "Bogofilter/vandrel-trained",
               digest_of('a') + " ham Messages/UNSURE/00100001.msg\n" + digest_of('a')
                   + " spam Messages/SPAM/00100001.msg from=Messages/UNSURE/00100001.msg\n"
                   + digest_of('c') + " ham Messages/NONSPAM/00900001.msg\n" + digest_of('c')
                   + " ham Messages/NONSPAM/00100003.msg\n" + digest_of('e')
                   + " spam ../../etc/passwd\n" + digest_of('e') + " spam Messages/SPAM/gone.msg\n"
                   + digest_of('f') + " spam\n" + digest_of('f') + " forgotten\n");
    EXPECT_EQ(ledger_path_in(home.path()), home / "Bogofilter/vandrel-trained");
    // A home given with a trailing slash must lead to the same path, without a doubled slash.
    EXPECT_EQ(ledger_path_in(home.path() + "/"), home / "Bogofilter/vandrel-trained");
    Ledger ledger;
    // The copies are created only after this read, so whether a copy exists has to be looked up in
    // row_lesson and not while the ledger is read.
    ASSERT_TRUE(read_ledger(ledger_path_in(home.path()), &ledger));
    // Messages/UNSURE/00100001.msg is left out since the correction moved it to SPAM, and gone.msg
    // is left out so that e has no taught copy left.
    for (const char* copy : {"Messages/SPAM/00100001.msg", "Messages/NONSPAM/00900001.msg",
                             "Messages/NONSPAM/00100003.msg", "Messages/UNSURE/00100005.msg",
                             "Messages/UNSURE/00100006.msg"})
        write_file(home / copy, "x");

    struct Row {
        const char* name;
        char id;
        std::optional<std::string> filed;
        std::optional<std::string> taught;
        std::optional<std::string> copy;
    };
    // For a the later spam line overrides the earlier ham. For f the forgotten line cancels the
    // spam before it, so nothing is taught and the filed copy is shown. For c the file name shared
    // with the filed path decides between two existing copies.
    const Row rows[] = {
        {"CorrectedAndMoved", 'a', "Messages/UNSURE/00100001.msg", "spam",
         "Messages/SPAM/00100001.msg"},
        {"TheCopyOfItsOwnName", 'c', "Messages/UNSURE/00100003.msg", "ham",
         "Messages/NONSPAM/00100003.msg"},
        {"TaughtCopiesGoneTheFiledOneStays", 'e', "Messages/UNSURE/00100005.msg", "spam",
         "Messages/UNSURE/00100005.msg"},
        {"Forgotten", 'f', "Messages/UNSURE/00100006.msg", std::nullopt,
         "Messages/UNSURE/00100006.msg"},
        {"NotTaught", '6', "Messages/UNSURE/00100006.msg", std::nullopt,
         "Messages/UNSURE/00100006.msg"},
        {"CopyExpired", '7', "Messages/UNSURE/00100007.msg", std::nullopt, std::nullopt},
        {"NeverFiled", '8', std::nullopt, std::nullopt, std::nullopt},
        {"NoNameOfOurs", '9', "Messages/../../etc/passwd", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MessageRow message;
        message.id = digest_of(row.id);
        message.copy = row.filed;
        RowLesson view = row_lesson(message, ledger, home.path());
        EXPECT_EQ(view.taught, row.taught);
        EXPECT_EQ(view.copy, row.copy);
    }
}

}  // namespace
}  // namespace vandrel::test
