// The POP3 session engine between a client and a server that may send
// anything, cut anywhere: chunks of input, each a header byte (the high bit
// says which peer, the rest how long) and that many bytes. Held answers are
// released as the relay releases an unclassified one; the engine takes
// every byte it is offered unless it holds an answer, and a held answer is
// always whole.
#include "proxy/multiline.hpp"
#include "proxy/session.hpp"
#include "proxy/status_line.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <string_view>

using namespace vandrel;

namespace {

void release_whole(Pop3Session& session, SessionOutput& out)
{
    while (HeldAnswer* held = session.held()) {
        FUZZ_CHECK(held->shape == AnswerShape::retrieve || held->shape == AnswerShape::top);
        FUZZ_CHECK(is_ok_status(held->status_line) && held->status_line.ends_with('\n'));
        FUZZ_CHECK(without_terminating_line(held->body).size() < held->body.size());
        out.to_client.append(held->status_line);
        out.to_client.append(held->body);
        session.release_held(&out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte: STLS offered (1), a login needing TLS (4), and a
    // small bound on what is held, so that the pass-on path is reached (2).
    ClientStls stls = ClientStls::none;
    if (data[0] & 1)
        stls = data[0] & 4 ? ClientStls::required : ClientStls::offered;
    Pop3Session session(stls, data[0] & 2 ? 64 : 4096);
    SessionOutput out;
    std::size_t at = 1;
    while (at < size) {
        const bool from_server = data[at] & 0x80;
        const std::size_t length = std::min<std::size_t>(data[at] & 0x7f, size - at - 1);
        const std::string_view bytes(reinterpret_cast<const char*>(data) + at + 1, length);
        at += 1 + length;
        if (from_server) {
            std::string_view rest = bytes;
            while (!rest.empty()) {
                const std::size_t used = session.from_server(rest, &out);
                FUZZ_CHECK(used <= rest.size());
                FUZZ_CHECK(used == rest.size() || session.held() != nullptr);
                rest.remove_prefix(used);
                release_whole(session, out);
            }
        } else {
            session.from_client(bytes, &out);
        }
        if (out.start_client_tls) {
            out.start_client_tls = false;
            session.client_tls_started();
        }
        FUZZ_CHECK(session.commands_waiting() <= size + 1);
    }
    session.server_closed(&out);
    return 0;
}
