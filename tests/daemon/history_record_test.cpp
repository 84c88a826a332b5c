// The daemon's history as it files: the real kessad with the fake
// classifier, its history read beside it as vandrel-review reads it.
#include "common/message_digest.hpp"
#include "history/history_db.hpp"
#include "history/message_query.hpp"
#include "tests/daemon/kessad_fixture.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace vandrel::test {
namespace {

using namespace std::chrono_literals;

std::string digest(const std::string& content)
{
    MessageDigest d;
    d.add(content);
    return d.hex();
}

int quit(KessadHome& k)
{
    {
        UniqueFd fd = k.connect();
        EXPECT_TRUE(send_message(fd.get(), "QUIT"));
    }
    return k.exit_code();
}

std::optional<MessageRow> row_now(KessadHome& k, const std::string& content)
{
    HistoryDb store;
    std::string why;
    if (!open_history(k.home(), &store, &why)) {
        ADD_FAILURE() << why;
        return std::nullopt;
    }
    return find_message(store.db.get(), digest(content));
}

// The row of `content` once it has been seen `seen` times: the daemon
// writes it just after its reply, which a loaded machine may delay.
std::optional<MessageRow> row_of(KessadHome& k, const std::string& content, std::int64_t seen = 1)
{
    std::optional<MessageRow> row;
    wait_until(
        [&] {
            row = row_now(k, content);
            return row && row->seen >= seen;
        },
        30s);
    return row;
}

// Every file the home's message folders hold.
std::set<std::string> filed(KessadHome& k)
{
    std::set<std::string> all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(k.home() + "/Messages"))
        if (entry.is_regular_file())
            all.insert(entry.path().string().substr(k.home().size() + 1));
    return all;
}

TEST(KessadHistory, AMessageSeenAgainIsClassifiedAgainButFiledOnce)
{
    KessadHome k;
    k.start();
    EXPECT_EQ(mode_of(k.home() + "/history.db"), 0600);
    UniqueFd fd = k.connect();
    const std::string message = make_message("twice", 3000);

    k.controls("verdict=Unsure, spamicity=0.500000");
    write_file(k.files("00100001.msg"), message);
    EXPECT_EQ(classify(fd.get(), k.files("00100001.msg"), k.files("1.bog")), "UNSURE");
    auto row = row_of(k, message);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->seen, 1);
    EXPECT_EQ(row->verdict, "UNSURE");
    EXPECT_EQ(row->spamicity, 0.5);
    EXPECT_EQ(row->copy, "Messages/UNSURE/00100001.msg");
    EXPECT_EQ(row->subject, "twice");
    EXPECT_EQ(row->from, "sender@example.org");
    EXPECT_EQ(row->size, static_cast<std::int64_t>(message.size()));

    // The same bytes again, under another name, judged anew: the answer and
    // the tagged copy are the new verdict's, the log says so as ever, and no
    // second copy is filed.
    k.controls("verdict=Yes, spamicity=0.990000");
    write_file(k.files("00200001.msg"), message);
    EXPECT_EQ(classify(fd.get(), k.files("00200001.msg"), k.files("2.bog")), "SPAM");
    EXPECT_EQ(read_file(k.files("2.bog")), tagged_by_fake(message, "Yes, spamicity=0.990000"));
    EXPECT_TRUE(wait_until(
        [&] { return k.log().find("***SPAM: " + k.files("00200001.msg")) != std::string::npos; },
        30s));
    EXPECT_EQ(filed(k), std::set<std::string>{"Messages/UNSURE/00100001.msg"});
    row = row_of(k, message, 2);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->seen, 2);
    EXPECT_EQ(row->verdict, "SPAM");
    EXPECT_EQ(row->spamicity, 0.99);
    EXPECT_GE(row->last_seen, row->first_seen);
    EXPECT_EQ(row->copy, "Messages/UNSURE/00100001.msg");

    // Another message gets its own copy and row.
    const std::string other = make_message("once", 3000);
    write_file(k.files("00200002.msg"), other);
    EXPECT_EQ(classify(fd.get(), k.files("00200002.msg"), k.files("3.bog")), "SPAM");
    EXPECT_EQ(
        filed(k),
        (std::set<std::string>{"Messages/UNSURE/00100001.msg", "Messages/SPAM/00200002.msg"}));
    EXPECT_EQ(row_of(k, other)->seen, 1);
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

TEST(KessadHistory, TheAccountFileBesideTheMessageNamesTheAccount)
{
    KessadHome k;
    k.start();
    UniqueFd fd = k.connect();
    struct Row {
        const char* name;
        std::optional<std::string> account_file;  // none: no file
        bool as_link;
        std::optional<std::string> account;
    };
    const Row rows[] = {
        {"ServerAndUser", "pop.example.org:995\nreader@example.org\n", false,
         "reader@example.org@pop.example.org:995"},
        {"ServerOnly", "[2001:db8::1]:110\n", false, "[2001:db8::1]:110"},
        {"ControlCharactersBlanked",
         "pop\x1b[2J.example.org:110\nre\x07"
         "ader\n",
         false, "re ader@pop [2J.example.org:110"},
        {"NoFile", std::nullopt, false, std::nullopt},
        {"Empty", "", false, std::nullopt},
        {"ALinkIsNotTaken", "pop.example.org:110\nreader\n", true, std::nullopt},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string stem = k.files("0010000" + std::to_string(++n));
        const std::string message = make_message(row.name, 600);
        write_file(stem + ".msg", message);
        if (row.account_file) {
            if (row.as_link) {
                write_file(k.files("elsewhere"), *row.account_file);
                std::filesystem::create_symlink(k.files("elsewhere"), stem + ".acct");
            } else {
                write_file(stem + ".acct", *row.account_file);
            }
        }
        EXPECT_EQ(classify(fd.get(), stem + ".msg", stem + ".bog"), "NONSPAM");
        auto found = row_of(k, message);
        ASSERT_TRUE(found) << k.log();
        EXPECT_EQ(found->account, row.account);
    }
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

TEST(KessadHistory, WithoutAHistoryEveryCopyIsFiledAsBefore)
{
    KessadHome k;
    std::filesystem::create_directory(k.home() + "/history.db");  // cannot be opened
    k.start();
    UniqueFd fd = k.connect();
    const std::string message = make_message("twice");
    for (const char* name : {"a.msg", "b.msg"}) {
        write_file(k.files(name), message);
        EXPECT_EQ(classify(fd.get(), k.files(name), k.files("x.bog")), "NONSPAM");
    }
    EXPECT_EQ(filed(k),
              (std::set<std::string>{"Messages/NONSPAM/a.msg", "Messages/NONSPAM/b.msg"}));
    EXPECT_NE(k.log().find("History unavailable - " + k.home() + "/history.db: "),
              std::string::npos)
        << k.log();
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

// With several messages in hand, the same message may be settled twice
// before the row of the first is written (the rows are written after the
// replies, which wait here behind a slow message): it is still filed once,
// and its row counts both sightings.
TEST(KessadHistory, TheSameMessageInHandTwiceAtOnceIsFiledOnce)
{
    KessadHome k;
    k.controls("announce");
    k.start({{"KESSAD_CLASSIFIERS", "3"}});
    UniqueFd fd = k.connect();
    // The first answer shows the classifier announces its lengths.
    write_file(k.files("00100001.msg"), make_message("first"));
    EXPECT_EQ(classify(fd.get(), k.files("00100001.msg"), k.files("1.bog")), "NONSPAM");
    ASSERT_TRUE(row_of(k, make_message("first")));

    std::string slow = make_message("slow");
    slow.insert(0, "X-Fake-Delay-Ms: 1500\r\n");
    write_file(k.files("00100002.msg"), slow);
    const std::string message = make_message("twice", 2000);
    write_file(k.files("00100003.msg"), message);
    write_file(k.files("00100004.msg"), message);
    for (const char* n : {"2", "3", "4"})
        ASSERT_TRUE(send_message(fd.get(),
                                 "FILE " + k.files(std::string("0010000") + n + ".msg") + " "
                                     + k.files(std::string(n) + ".bog") + " "));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(next_reply(fd.get(), 20s), "NONSPAM");
    auto row = row_of(k, message, 2);
    ASSERT_TRUE(row) << k.log();
    EXPECT_EQ(row->seen, 2);
    std::set<std::string> copies = filed(k);
    // "first", "slow" and one of the two.
    EXPECT_EQ(copies.size(), 3u) << k.log();
    ASSERT_TRUE(row->copy);
    EXPECT_TRUE(copies.count(*row->copy)) << *row->copy;
    fd.reset();
    EXPECT_EQ(quit(k), 0);
}

}  // namespace
}  // namespace vandrel::test
