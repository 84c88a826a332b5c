// The daemon's reading of a channel request: anything a process of our user
// can send. Whatever it reads points into the request, and a FILE request it
// takes is exactly what file_request builds from the two paths.
#include "common/channel.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <string>
#include <string_view>

using namespace vandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const ChannelRequest parsed = parse_request(request);
    auto inside = [&](std::string_view part) {
        return part.empty()
            || (part.data() >= request.data()
                && part.data() + part.size() <= request.data() + request.size());
    };
    FUZZ_CHECK(inside(parsed.message_path) && inside(parsed.result_path));
    switch (parsed.kind) {
    case ChannelRequest::Kind::quit:
        FUZZ_CHECK(request == request_quit);
        break;
    case ChannelRequest::Kind::cycle:
        FUZZ_CHECK(request == request_cycle);
        break;
    case ChannelRequest::Kind::file: {
        FUZZ_CHECK(!parsed.message_path.empty());
        FUZZ_CHECK(parsed.message_path.find_first_of(std::string_view(" \0", 2))
                   == std::string_view::npos);
        FUZZ_CHECK(parsed.result_path.find('\0') == std::string_view::npos);
        std::string_view body = request.substr(0, request.size() - 1);
        body = body.substr(0, body.find('\0'));
        FUZZ_CHECK(file_request(parsed.message_path, parsed.result_path)
                   == std::string(body) + " ");
        break;
    }
    case ChannelRequest::Kind::malformed_file:
        FUZZ_CHECK(request.starts_with(request_file) && request.size() > request_file.size());
        FUZZ_CHECK(parsed.message_path.empty() && parsed.result_path.empty());
        break;
    case ChannelRequest::Kind::other:
        FUZZ_CHECK(parsed.message_path.empty() && parsed.result_path.empty());
        break;
    }
    return 0;
}
