// Who may use the review page: every request names a loopback host (so
// that a page elsewhere cannot reach us through DNS rebinding) and carries
// the home's secret; a change of state from the page carries its form
// token as well.
#pragma once

#include "review/http_message.hpp"
#include "review/request_body.hpp"

#include <string>
#include <string_view>

namespace vandrel {

// The name of the cookie that holds the secret: one per port, so that the
// pages of two homes keep theirs apart.
std::string cookie_name(int port);

// The header that carries the secret for scripts. No page of another site
// can send it: a browser asks us first, and we never allow it.
inline constexpr const char* token_header_name = "X-Vandrel-Token";

// Whether `host` (a Host header) names this server on loopback:
// 127.0.0.1, [::1] or localhost, at `port`.
bool host_is_loopback(std::string_view host, int port);

enum class Admission {
    admitted,
    foreign_host,  // no Host, or one that is no loopback name of ours
    no_secret,     // neither the cookie nor the header carries the secret
};

// The Host check, then the secret's.
Admission admit(const HttpRequest& request, std::string_view secret, int port);

// Whether a request that changes something may: one carrying the secret
// in its header (a script's), or one whose form holds the form token.
bool may_change(const HttpRequest& request, const FormFields* form, std::string_view secret,
                std::string_view form_token);

// The headers every answer carries: a strict Content-Security-Policy (no
// script at all, styles and images only from us, forms only to us, no
// framing), no sniffing, no referrer, no caching.
void add_safety_headers(HttpResponse* response);

}  // namespace vandrel
