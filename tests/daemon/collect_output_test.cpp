#include "daemon/collect_output.hpp"
#include "platform/pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace vandrel {
namespace {

constexpr std::size_t big = 1 << 20;

struct CollectCase {
    const char* name;
    std::size_t written;    // bytes waiting in the pipe before collecting
    bool writer_closed;     // the classifier's end is gone
    long long file_size;    // the message file's size, -1 unknown
    std::optional<std::uint64_t> announced;
    std::size_t max_output;
    std::size_t buffer;     // the read buffer's size
    CollectEnd end;
    std::size_t kept;       // bytes handed on
    std::size_t left;       // bytes left in the pipe for the next answer
};

// Each of the first two rows hung for ever before the quiet and stall
// bounds: a last read of exactly 4096 bytes, and output shorter than the
// message file.
const CollectCase collect_cases[] = {
    {"ExactlyOnePieceEndsOnQuiet", 4096, false, 4000, {}, big, big, CollectEnd::complete, 4096, 0},
    {"ShorterThanTheFileStalls", 100, false, 5000, {}, big, big, CollectEnd::stalled, 100, 0},
    {"ShortReadOnceTheFileIsCovered", 5100, false, 5000, {}, big, big, CollectEnd::complete, 5100, 0},
    {"ShortPieceInOneLargeRead", 8292, false, 8000, {}, big, big, CollectEnd::complete, 8292, 0},
    {"WholePiecesInOneLargeReadWaitForQuiet", 8192, false, 5000, {}, big, big,
     CollectEnd::complete, 8192, 0},
    {"PieceSizedBuffer", 5100, false, 5000, {}, big, 4096, CollectEnd::complete, 5100, 0},
    {"EndOfStreamKeepsWhatCame", 100, true, 5000, {}, big, big, CollectEnd::complete, 100, 0},
    {"LongerThanSizePlus1024GoesWhole", 20000, false, 100, {}, big, big, CollectEnd::complete,
     20000, 0},
    {"EmptyFileEndsAfterFirstShortRead", 50, false, 0, {}, big, big, CollectEnd::complete, 50, 0},
    {"UnknownSizeEndsOnQuiet", 10000, false, -1, {}, big, big, CollectEnd::complete, 10000, 0},
    {"LimitDropsTheRest", 20000, false, 100, {}, 8192, big, CollectEnd::too_long, 8192, 0},
    {"NothingAtAllStalls", 0, false, 10, {}, big, big, CollectEnd::stalled, 0, 0},
    // An announced length ends the answer on its last byte, whatever the
    // sizes of the reads, and leaves what follows for the next answer (no
    // quiet period would have: its wait would have read that too).
    {"AnnouncedWholePiece", 4096 + 300, false, 4000, 4096, big, big, CollectEnd::complete, 4096,
     300},
    {"AnnouncedTwoPieces", 8192 + 300, false, 8000, 8192, big, 4096, CollectEnd::complete, 8192,
     300},
    {"AnnouncedShorterThanTheFile", 300, false, 5000, 100, big, big, CollectEnd::complete, 100,
     200},
    {"AnnouncedWithoutFileSize", 500, false, -1, 400, big, big, CollectEnd::complete, 400, 100},
    {"AnnouncedEmpty", 50, false, 10, 0, big, big, CollectEnd::complete, 0, 50},
    {"AnnouncedButShortStalls", 100, false, 50, 5000, big, big, CollectEnd::stalled, 100, 0},
    {"AnnouncedButEndedKeepsWhatCame", 100, true, 50, 5000, big, big, CollectEnd::complete, 100, 0},
    {"AnnouncedBeyondTheLimitIsReadAndDropped", 20000, false, 100, 20000, 8192, big,
     CollectEnd::too_long, 8192, 0},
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
    std::vector<char> buffer(c.buffer);
    std::string kept;
    Collected got = collect_output(pipe.read_end.get(), {c.file_size, c.announced}, limits, buffer,
                                   [&](std::string_view piece) { kept += piece; });
    EXPECT_EQ(got.end, c.end);
    EXPECT_EQ(kept, data.substr(0, c.kept));
    if (c.end == CollectEnd::stalled)
        return;
    EXPECT_EQ(got.total, c.written - c.left);
    // Whatever was not kept has still been read, and nothing of the next
    // answer: it starts where it should.
    fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK);
    std::string rest(c.left + 1, '\0');
    ssize_t n = read(pipe.read_end.get(), rest.data(), rest.size());
    EXPECT_EQ(std::max<ssize_t>(n, 0), static_cast<ssize_t>(c.left));
    if (n > 0) {
        EXPECT_EQ(rest.substr(0, static_cast<std::size_t>(n)), data.substr(c.written - c.left));
    }
}

INSTANTIATE_TEST_SUITE_P(Collect, CollectTable, testing::ValuesIn(collect_cases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vandrel
