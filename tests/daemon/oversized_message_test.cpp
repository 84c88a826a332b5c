// A message whose classified copy is too large to hold: the exchange,
// run here with a small bound on the output, answers ERROR, says so in the
// log, and keeps the classifier in step for the next message.
#include "daemon/classifier_process.hpp"
#include "daemon/classify_file.hpp"
#include "daemon/folders.hpp"
#include "daemon/log.hpp"
#include "tests/daemon/kessad_fixture.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace vandrel::test {
namespace {

TEST(OversizedMessage, IsAnsweredErrorWithALogLineAndTheNextOneIsClassified)
{
    TempDir home;
    std::filesystem::copy_file(FAKE_CLASSIFIER_BIN, home / "bogofilter");
    ASSERT_TRUE(folders_from_program((home / "kessad").c_str(), "/", &daemon_folders));
    for (const char* dir : {daemon_folders.messages_dir, daemon_folders.spam_dir,
                            daemon_folders.nonspam_dir, daemon_folders.unsure_dir})
        std::filesystem::create_directory(dir);
    ASSERT_NE(log_open((home / "kessad.log").c_str()), LogOpen::failed);

    ClassifierProcess process;
    process.program_path = home / "bogofilter";
    process.arguments = {process.program_path};
    ASSERT_GT(classifier_start(&process), 0);
    ASSERT_TRUE(classifier_watch(&process));

    const CollectLimits limits{300, 10000, 64 * 1024};
    std::string message = home / "m.msg";
    write_file(message, make_message("big", 70 * 1024));
    bool restart = true;
    std::string written;
    EXPECT_EQ(classify_file(process.child_stdin, process.child_stdout, message, home / "big.bog",
                            limits, &restart, &written),
              Category::ERROR);
    EXPECT_FALSE(restart);
    EXPECT_FALSE(file_exists(home / "big.bog"));
    EXPECT_NE(read_file(home / "kessad.log")
                  .find(") " + message
                        + " is too large to classify (no room for its output within 65536 bytes) - "
                          "answered ERROR\r\n"),
              std::string::npos)
        << read_file(home / "kessad.log");

    write_file(message, make_message("small"));
    EXPECT_EQ(classify_file(process.child_stdin, process.child_stdout, message, home / "next.bog",
                            limits, &restart, &written),
              Category::NONSPAM);
    EXPECT_EQ(read_file(home / "next.bog"), tagged_by_fake(make_message("small"), "No"));

    classifier_stop(&process);
    log_close();
}

}  // namespace
}  // namespace vandrel::test
