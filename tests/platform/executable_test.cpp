// Finding a program on PATH as the bridge finds the real bogofilter: never
// the bridge itself, never the current folder.
#include "platform/executable.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {
namespace {

using test::TempDir;
using test::write_file;

// Lays out small folders with programs of one name and checks which of them find_on_path picks for
// a given PATH and a given path of the caller itself. The fixture makes runnable scripts with
// make_program, one file that can't be run, and a hard link as a second name for the caller. Each
// test then joins these folders into a PATH, where order matters.
void make_program(const std::string& path)
{
    write_file(path, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

class FindOnPath : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"self", "other", "plainfile", "cwd"})
            ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
        make_program(dir / "self/bogofilter");
        make_program(dir / "other/bogofilter");
        make_program(dir / "cwd/bogofilter");
        // Right name but no execute permission, so the search has to pass over it and go on.
        write_file(dir / "plainfile/bogofilter", "not executable");
        // A second name for the bridge: found by identity, not by name.
        ASSERT_EQ(::link((dir / "self/bogofilter").c_str(), (dir / "other/bridge-link").c_str()),
                  0);
    }
    TempDir dir;
};

TEST_F(FindOnPath, SkipsItselfNonExecutablesAndRelativeEntries)
{
    // This folder holds a runnable bogofilter, so the empty entry and the dot in the PATH below
    // would find it if relative entries were followed.
    ASSERT_EQ(::chdir((dir / "cwd").c_str()), 0);
    std::string path = ":.:cwd:" + (dir / "missing") + ":" + (dir / "plainfile") + ":"
        + (dir / "self") + ":" + (dir / "other") + "/";
    EXPECT_EQ(find_on_path("bogofilter", path, dir / "self/bogofilter"), dir / "other/bogofilter");
    // The link in other is the same file as self/bogofilter, so that entry is skipped although its
    // path differs from the one given.
    EXPECT_EQ(find_on_path("bogofilter", path, dir / "other/bridge-link"),
              dir / "other/bogofilter");
    // The working directory belongs to the whole process, so it is moved out of the temporary
    // folder before that goes away.
    ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(FindOnPath, TakesTheFirstThatIsNotItself)
{
    EXPECT_EQ(find_on_path("bogofilter", (dir / "self") + ":" + (dir / "other"),
                           dir / "other/bogofilter"),
              dir / "self/bogofilter");
}

TEST_F(FindOnPath, NoneWhenOnlyItselfIsThere)
{
    EXPECT_EQ(find_on_path("bogofilter", dir / "self", dir / "self/bogofilter"), std::nullopt);
    EXPECT_EQ(find_on_path("bogofilter", "", dir / "self/bogofilter"), std::nullopt);
    EXPECT_EQ(find_on_path("bogofilter", ".:cwd", dir / "self/bogofilter"), std::nullopt);
}

}  // namespace
}  // namespace vandrel
