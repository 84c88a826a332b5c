/*
 * Decides from a request's Host, cookie, token header and form whether it is answered and whether
 * it may change anything. admit settles the first question; may_change is a second, narrower test
 * in which the cookie does not count. Both compare secrets through same_secret. The rest supplies
 * the cookie's name and the headers put on a response.
 */
#include "review/request_guard.hpp"

#include "review/review_secret.hpp"

#include <charconv>

namespace vandrel {

std::optional<std::string> query_value(const HttpRequest& request, std::string_view name)
{
    for (const auto& [key, value] : request.query) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

std::string cookie_name(int port)
{
    return "vandrel_review_" + std::to_string(port);
}

bool host_is_loopback(std::string_view host, int port)
{
    std::string_view name = host;
    std::string_view port_text;
    // A bracketed IPv6 name ends at its ']': the colons inside it would mislead the search for the
    // last colon that serves the other names.
    if (host.starts_with('[')) {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(0, close + 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':'))
                return false;
            port_text = rest.substr(1);
        }
    } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port_text = host.substr(colon + 1);
    }
    if (name != "127.0.0.1" && name != "[::1]" && name != "localhost")
        return false;
    int given = 80;  // a Host without a port names the default one
    // The second test catches "localhost:", whose port text is empty: from_chars then fails and
    // the host is refused, instead of passing as port 80.
    if (!port_text.empty() || host.ends_with(':')) {
        auto [end, error] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), given);
        // from_chars stops at the first character that is no digit, so "8180x" is caught by
        // comparing `end`.
        if (error != std::errc() || end != port_text.data() + port_text.size())
            return false;
    }
    return given == port;
}

Admission admit(const HttpRequest& request, std::string_view secret, int port)
{
    if (!request.host || !host_is_loopback(*request.host, port))
        return Admission::foreign_host;
    const bool by_cookie = request.cookie && same_secret(*request.cookie, secret);
    const bool by_header = request.token_header && same_secret(*request.token_header, secret);
    return by_cookie || by_header ? Admission::admitted : Admission::no_secret;
}

// A browser attaches the cookie by itself, so the cookie does not show that our page started the
// request; the header or the form token does. `form` may be null, and then the header alone
// counts.
bool may_change(const HttpRequest& request, const FormFields* form, std::string_view secret,
                std::string_view token)
{
    if (request.token_header && same_secret(*request.token_header, secret))
        return true;
    if (!form)
        return false;
    auto given = form_value(*form, "token");
    return given && same_secret(*given, token);
}

void add_safety_headers(HttpResponse* response)
{
    response->headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
        "frame-ancestors 'none'; base-uri 'none'");
    response->headers.emplace_back("X-Content-Type-Options", "nosniff");
    response->headers.emplace_back("Referrer-Policy", "no-referrer");
    response->headers.emplace_back("Cache-Control", "no-store");
    response->headers.emplace_back("X-Frame-Options", "DENY");
    response->headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
}

}  // namespace vandrel
