// A mail client's copy of a message, which the teaching path reads: any
// bytes at all. Tagged by the bridge's own code and made back, a message
// is what it was; whatever a copy holds, what is made of it and of its
// parts stays within bounds.
#include "classifier/bridge_answer.hpp"
#include "classifier/client_copy.hpp"
#include "classifier/lesson_key.hpp"
#include "classifier/mail_check.hpp"
#include "classifier/mbox.hpp"
#include "classifier/message_file.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

using namespace vandrel;

namespace {

const std::string header =
    "X-Bogosity: Unsure, tests=bogofilter, spamicity=0.520000, version=1.2.5";

// The copy the bridge makes of `message`; empty when it makes none.
std::string tagged_by_bridge(std::string_view message, bool* line_end_added)
{
    UniqueFd in(memfd_create("message", MFD_CLOEXEC));
    UniqueFd out(memfd_create("answer", MFD_CLOEXEC));
    if (!in || !out || !write_all(in.get(), message))
        return {};
    MessageFile file = open_message_file("/proc/self/fd/" + std::to_string(in.get()));
    TaggedAnswer answer;
    std::string problem;
    if (!file.problem.empty() || !plan_tagged_answer(&file, header, &answer)
        || !write_tagged_answer(out.get(), "", file, answer, &problem) || !problem.empty())
        return {};
    *line_end_added = answer.plan.add_line_end;
    std::string copy(answer.length, '\0');
    FUZZ_CHECK(pread(out.get(), copy.data(), copy.size(), 0) == static_cast<ssize_t>(copy.size()));
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const ServerCopy server = server_copy_of(input);
    if (!server.was_tagged)
        FUZZ_CHECK(server.message == input);
    FUZZ_CHECK(server.message.size() <= 2 * input.size());
    const std::string key = lesson_key(input);
    FUZZ_CHECK(key.empty() || key.size() == 64);
    (void)not_mail_because(input);
    std::size_t parts = 0;
    for (const std::string& message : mbox_messages(input))
        parts += message.size();
    FUZZ_CHECK(parts <= input.size());

    bool line_end_added = false;
    const std::string copy = tagged_by_bridge(input, &line_end_added);
    if (copy.empty())
        return 0;
    const ServerCopy back = server_copy_of(copy);
    FUZZ_CHECK(back.was_tagged);
    // What a header block without a line end at the message's end got from
    // the bridge cannot be told from a line end it had; a message all of
    // LF lines is taken for a client's saving of one with CR LF.
    if (!line_end_added && !back.line_ends_restored && !back.renamed_incomplete)
        FUZZ_CHECK(back.message == input);
    FUZZ_CHECK(lesson_key(copy) == lesson_key(input) || lesson_key(input).empty());
    return 0;
}
