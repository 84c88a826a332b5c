// Where the proxy finds the daemon's program file: the current directory,
// then beside the running program, then PATH.
#include "proxy/daemon_launch.hpp"

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {
namespace {

using test::TempDir;
using test::write_file;

// The caller picks the mode: 0700 makes a file that can run, 0600 one that only has the right
// name.
void make_program(const std::string& path, mode_t mode)
{
    write_file(path, "#!/bin/sh\nexit 0\n");
    chmod(path.c_str(), mode);
}

// Each case has its own current folder and its own folder for PATH. PATH holds nothing else, so a
// kessad installed on the machine can't be found by mistake.
TEST(FindDaemonProgram, CurrentDirectoryThenPath)
{
    enum class Here { program, folder, not_runnable, nothing };
    struct Case {
        const char* name;
        Here here;
        bool on_path;
        bool expect_here;  // else the one on PATH, or none without it
    };
    const Case cases[] = {
        {"program here and on PATH", Here::program, true, true},
        {"a folder of that name here", Here::folder, true, false},
        {"a file here that cannot run", Here::not_runnable, true, false},
        {"nothing anywhere", Here::nothing, false, false},
    };
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    for (const auto& c : cases) {
        TempDir here;
        TempDir bin;
        switch (c.here) {
        case Here::program:
            make_program(here / "kessad", 0700);
            break;
        case Here::folder:
            mkdir((here / "kessad").c_str(), 0700);
            break;
        case Here::not_runnable:
            make_program(here / "kessad", 0600);
            break;
        case Here::nothing:
            break;
        }
        if (c.on_path)
            make_program(bin / "kessad", 0700);
        test::ScopedEnv path("PATH", bin.path().c_str());
        // The search looks in the current directory, so the test moves there for that one call and
        // returns before the result is checked and the temporary folders are removed.
        ASSERT_EQ(chdir(here.path().c_str()), 0);
        const std::string found = find_daemon_program();
        ASSERT_EQ(chdir(previous), 0);
        // A hit here comes back as the relative "./kessad", one on PATH with its folder in front.
        // A folder named kessad here with a program on PATH gives bin/kessad; nothing in either
        // place gives the empty string.
        const std::string expected =
            c.expect_here ? "./kessad" : (c.on_path ? bin / "kessad" : std::string());
        EXPECT_EQ(found, expected) << c.name;
    }
}

}  // namespace
}  // namespace vandrel
