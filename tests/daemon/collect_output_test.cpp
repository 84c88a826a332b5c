#include "daemon/collect_output.hpp"
#include "platform/pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace vandrel {
namespace {

struct CollectCase {
    const char* name;
    std::size_t written;   // bytes waiting in the pipe before collecting
    bool writer_closed;    // the classifier's end is gone
    long long expected;    // the message file's size, -1 unknown
    std::size_t max_output;
    CollectEnd end;
    std::size_t collected;
};

// Each of the first two rows hung for ever before the quiet and stall
// bounds: a last read of exactly 4096 bytes, and output shorter than the
// message file.
const CollectCase collect_cases[] = {
    {"ExactlyOnePieceEndsOnQuiet", 4096, false, 4000, 1 << 20, CollectEnd::complete, 4096},
    {"ShorterThanTheFileStalls", 100, false, 5000, 1 << 20, CollectEnd::stalled, 100},
    {"ShortReadOnceTheFileIsCovered", 5100, false, 5000, 1 << 20, CollectEnd::complete, 5100},
    {"EndOfStreamKeepsWhatCame", 100, true, 5000, 1 << 20, CollectEnd::complete, 100},
    {"LongerThanSizePlus1024GoesWhole", 20000, false, 100, 1 << 20, CollectEnd::complete, 20000},
    {"EmptyFileEndsAfterFirstShortRead", 50, false, 0, 1 << 20, CollectEnd::complete, 50},
    {"UnknownSizeIsReadAndDropped", 10000, false, -1, 1 << 20, CollectEnd::complete, 0},
    {"BufferLimitDropsTheRest", 20000, false, 100, 8192, CollectEnd::no_memory, 0},
    {"NothingAtAllStalls", 0, false, 10, 1 << 20, CollectEnd::stalled, 0},
};

class CollectTable : public testing::TestWithParam<CollectCase> {};

TEST_P(CollectTable, EndsAndKeepsTheOutput)
{
    const CollectCase& c = GetParam();
    PipeEnds pipe;
    ASSERT_TRUE(make_pipe(pipe, 65536));
    std::string data(c.written, 'm');
    for (std::size_t i = 0; i < data.size(); i += 97)
        data[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(pipe.write_end.get(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    if (c.writer_closed)
        pipe.write_end.reset();

    CollectLimits limits {50, 300, c.max_output};
    OutputBuffer out;
    EXPECT_EQ(collect_output(pipe.read_end.get(), c.expected, limits, &out), c.end);
    if (c.end == CollectEnd::complete && c.collected > 0) {
        ASSERT_EQ(out.size(), c.collected);
        EXPECT_EQ(out.view(), data.substr(0, c.collected));
        EXPECT_EQ(out.data()[out.size()], '\0');
    }
    // Whatever was not kept has still been read: the next exchange starts on
    // fresh output.
    if (c.end != CollectEnd::stalled) {
        fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK);
        char byte;
        EXPECT_LE(read(pipe.read_end.get(), &byte, 1), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Collect, CollectTable, testing::ValuesIn(collect_cases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vandrel
