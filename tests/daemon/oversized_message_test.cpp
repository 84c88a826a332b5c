// A message whose classified copy is too large to hold: the exchange,
// run here with a small bound on the output, answers ERROR, says so in the
// log, and keeps the classifier in step for the next message.
#include "daemon/classifier_pool.hpp"
#include "daemon/folders.hpp"
#include "daemon/log.hpp"
#include "tests/daemon/kessad_fixture.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>

namespace vandrel::test {
namespace {

// Serves one exchange through the pool as the server's rounds do; its
// category, or nullopt when it is not done in time.
std::optional<Category> serve(ClassifierPool* pool, const std::string& message,
                              const std::string& result)
{
    Exchange exchange;
    exchange.message_path = message;
    exchange.result_path = result;
    pool_add(pool, &exchange);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!exchange.done && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> watched;
        int wait = pool_watch(*pool, &watched, std::chrono::steady_clock::now());
        poll(watched.data(), watched.size(), wait < 0 || wait > 1000 ? 1000 : wait);
        pool_advance(pool, watched, std::chrono::steady_clock::now());
    }
    if (!exchange.done)
        return std::nullopt;
    return exchange.category;
}

TEST(OversizedMessage, IsAnsweredErrorWithALogLineAndTheNextOneIsClassified)
{
    TempDir home;
    std::filesystem::copy_file(FAKE_CLASSIFIER_BIN, home / "bogofilter");
    ASSERT_TRUE(folders_from_program((home / "kessad").c_str(), "/", &daemon_folders));
    for (const char* dir : {daemon_folders.messages_dir, daemon_folders.spam_dir,
                            daemon_folders.nonspam_dir, daemon_folders.unsure_dir})
        std::filesystem::create_directory(dir);
    ASSERT_NE(log_open((home / "kessad.log").c_str()), LogOpen::failed);

    ClassifierPool pool;
    pool.program_path = home / "bogofilter";
    pool.arguments = {pool.program_path};
    pool.limits = CollectLimits{300, 10000, 64 * 1024};
    ASSERT_TRUE(pool_start(&pool));
    const pid_t classifier = pool.slots.front()->process.pid;

    std::string message = home / "m.msg";
    write_file(message, make_message("big", 70 * 1024));
    EXPECT_EQ(serve(&pool, message, home / "big.bog"), Category::ERROR);
    EXPECT_FALSE(file_exists(home / "big.bog"));
    // Kept in step, it was not restarted.
    EXPECT_EQ(pool.slots.front()->process.pid, classifier);
    EXPECT_NE(read_file(home / "kessad.log")
                  .find(") " + message
                        + " is too large to classify (no room for its output within 65536 bytes) - "
                          "answered ERROR\r\n"),
              std::string::npos)
        << read_file(home / "kessad.log");

    write_file(message, make_message("small"));
    EXPECT_EQ(serve(&pool, message, home / "next.bog"), Category::NONSPAM);
    EXPECT_EQ(read_file(home / "next.bog"), tagged_by_fake(make_message("small"), "No"));
    EXPECT_EQ(pool.slots.front()->process.pid, classifier);

    pool_stop(&pool);
    log_close();
}

}  // namespace
}  // namespace vandrel::test
