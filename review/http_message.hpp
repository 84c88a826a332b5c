// One HTTP request as the review page's handlers see it, and their
// answer: plain records, so that the handlers are tested without sockets.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vandrel {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // without its query
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<std::string> host;          // the Host header
    std::optional<std::string> cookie;        // the value of our cookie
    std::optional<std::string> token_header;  // X-Vandrel-Token
    std::optional<std::string> content_type;
    std::string body;
    bool body_too_large = false;  // more came than longest_body: the rest was dropped
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The first value of `name` in the request's query, or nullopt.
std::optional<std::string> query_value(const HttpRequest& request, std::string_view name);

}  // namespace vandrel
