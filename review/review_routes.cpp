// Every request of the review page: the guard, then the address's answer.
#include "common/message_digest.hpp"
#include "history/display_text.hpp"
#include "review/request_body.hpp"
#include "review/request_guard.hpp"
#include "review/review_pages.hpp"
#include "review/review_secret.hpp"
#include "review/teach_copies.hpp"

namespace vandrel {

namespace {

constexpr std::string_view message_prefix = "/message/";
constexpr std::string_view api_prefix = "/api/messages/";
constexpr std::string_view teach_suffix = "/teach";

bool is_api(const HttpRequest& request)
{
    return request.path.starts_with("/api/");
}

// Answers in the form the asker expects: JSON under /api/, a page elsewhere.
HttpResponse refusal(const HttpRequest& request, int status, std::string_view what)
{
    return is_api(request) ? json_error(status, what) : error_page(status, what);
}

HttpResponse redirect(std::string location)
{
    HttpResponse response;
    // 303 makes the browser fetch the new address with GET, so reloading after a lesson does not
    // send the form again.
    response.status = 303;
    response.headers.emplace_back("Location", std::move(location));
    response.body = "<!DOCTYPE html><title>See elsewhere</title>";
    return response;
}

// GET /login?token=SECRET: the address vandrel-review prints. The secret
// becomes the cookie, and the browser goes on to the list, so that the
// secret is not left in the address bar.
HttpResponse login(ReviewContext& context, const HttpRequest& request)
{
    auto token = query_value(request, "token");
    if (!token || !same_secret(*token, context.secret))
        return error_page(403,
                          "This is not the address of this review page: vandrel-review "
                          "--url prints the right one.");
    HttpResponse response = redirect("/");
    // Without Expires or Max-Age the cookie lasts for the browser's session. HttpOnly hides it
    // from scripts, and SameSite=Strict keeps it off requests that start on another site. The name
    // must come from cookie_name, with the same port the cookie is later looked up by.
    response.headers.emplace_back("Set-Cookie",
                                  cookie_name(context.port) + "=" + context.secret
                                      + "; HttpOnly; SameSite=Strict; Path=/");
    return response;
}

// The address to go back to after a lesson from the page: the list with
// the filters it had (each checked), or the message.
std::string back_address(const FormFields& form, const std::vector<std::string>& ids)
{
    // The ids go into the address as they are, so this is called only after teach_messages has
    // accepted each of them as a digest.
    if (form_value(form, "return") == "message" && ids.size() == 1)
        return "/message/" + ids.front();
    std::string address = "/?";
    if (auto verdict = form_value(form, "verdict"); verdict
        && (*verdict == "SPAM" || *verdict == "NONSPAM" || *verdict == "UNSURE"
            || *verdict == "ERROR"))
        address += "verdict=" + *verdict + "&";
    if (auto text = form_value(form, "q"); text && !text->empty())
        address += "q=" + url_encoded(display_text(*text, longest_search)) + "&";
    if (auto before = form_value(form, "before"); before && is_message_digest(*before))
        address += "before=" + *before + "&";
    // Each filter ends in '&', so one character is always left over: "/?verdict=SPAM&" becomes
    // "/?verdict=SPAM", and with no filter "/?" becomes "/". The fragment must come after this.
    address.pop_back();
    if (ids.size() == 1)
        address += "#m-" + ids.front();
    return address;
}

// POST /teach from the page: one row's button ("one" = "spam:ID") or the
// selected rows ("as" and every "id").
HttpResponse teach_from_page(ReviewContext& context, const HttpRequest& request)
{
    auto form = parse_form(request.body_too_large ? std::string_view() : request.body);
    // A body over the bound was replaced by an empty one above, which parses as a form without
    // fields; the flag is what refuses it.
    if (!form || request.body_too_large)
        return error_page(400, "That form cannot be read.");
    // Comes before anything in the form is acted on: the cookie that admitted the request is not
    // enough for a lesson.
    if (!may_change(request, &*form, context.secret, context.form_token))
        return error_page(403,
                          "A lesson needs the page's form token: teach from the page "
                          "itself.");
    std::string kind;
    std::vector<std::string> ids;
    // A row's button wins over the selection: with "one" present, "as" and the "id" fields are not
    // looked at. "spam:ID" is cut at its first colon into the kind and the single id.
    if (auto one = form_value(*form, "one")) {
        std::size_t colon = one->find(':');
        if (colon == std::string::npos)
            return error_page(400, "That form cannot be read.");
        kind = one->substr(0, colon);
        ids.push_back(one->substr(colon + 1));
    } else {
        kind = form_value(*form, "as").value_or("");
        for (const auto& [name, value] : *form) {
            if (name == "id")
                ids.push_back(value);
        }
    }
    if (kind != "spam" && kind != "ham")
        return error_page(400, "Teach as spam or as ham.");
    if (ids.empty())
        return error_page(400, "No message was selected.");
    // teach_messages writes the status only when it fails, so it is read only together with a
    // reason.
    int status = 200;
    std::string failed = teach_messages(context, kind, ids, &status);
    if (!failed.empty())
        return error_page(status, failed);
    return redirect(back_address(*form, ids));
}

}  // namespace

// Works in two passes: first the copy of every id is found, then all copies go to teach_copies in
// one call. One unknown id or missing copy therefore ends the request before anything is taught.
// `kind` is not checked here; teach_from_page does that before it calls.
std::string teach_messages(ReviewContext& context, std::string_view kind,
                           const std::vector<std::string>& ids, int* status)
{
    // The number in the answer is written out, so a change of most_page_rows needs a change of the
    // text too.
    if (ids.size() > static_cast<std::size_t>(most_page_rows)) {
        *status = 400;
        return "At most 1000 messages at once.";
    }
    std::vector<std::string> copies;
    for (const std::string& id : ids) {
        std::optional<MessageRow> row;
        // Only a well-formed digest reaches the database; anything else leaves `row` empty and
        // gets the same answer as an unknown id.
        if (is_message_digest(id))
            row = find_message(context.db, id);
        if (!row) {
            *status = 404;
            return "No message of that id is in the history.";
        }
        // The ledger is asked anew for each row; LedgerCache reads the file again only when it has
        // changed.
        RowLesson lesson = row_lesson(*row, context.ledger.lessons(), context.home);
        if (!lesson.copy) {
            *status = 409;
            return "The filed copy of \"" + row->subject.value_or("(no subject)")
                + "\" is gone: there is nothing to teach from.";
        }
        copies.push_back(*lesson.copy);
    }
    TeachOutcome outcome = teach_copies(context.home, context.bogofilter, kind, copies);
    if (!outcome.done) {
        *status = 500;
        return outcome.message;
    }
    return {};
}

// Each branch only sets `response`, and the single way out adds the safety headers. A return from
// inside the switch would send an answer without them.
HttpResponse handle_request(ReviewContext& context, const HttpRequest& request)
{
    HttpResponse response;
    switch (admit(request, context.secret, context.port)) {
    case Admission::foreign_host:
        response = refusal(request, 403, "Only loopback names reach this page.");
        break;
    case Admission::no_secret:
        // Only GET /login is open without the secret, since that is how a browser first gets the
        // cookie; login checks the token itself.
        response = request.path == "/login" && request.method == "GET"
            ? login(context, request)
            : refusal(request, 403,
                      "This page needs its secret: open the address vandrel-review "
                      "printed (vandrel-review --url prints it again).");
        break;
    case Admission::admitted: {
        const std::string& path = request.path;
        // HEAD takes the same routes as GET, but it does not open /login before the secret is
        // known.
        const bool get = request.method == "GET" || request.method == "HEAD";
        const bool post = request.method == "POST";
        if (path == "/login" && get) {
            response = login(context, request);
        } else if (path == "/" && get) {
            response = list_page(context, request);
        } else if (path.starts_with(message_prefix) && get) {
            std::string_view id = std::string_view(path).substr(message_prefix.size());
            // The id is checked before the page is built, so message_page is only called with a
            // well-formed digest.
            response = is_message_digest(id)
                ? message_page(context, id)
                : error_page(404, "No message of that id is in the history.");
        } else if (path == "/stats" && get) {
            response = stats_page(context);
        } else if (path == "/style.css" && get) {
            response = stylesheet();
        } else if (path == "/teach" && post) {
            response = teach_from_page(context, request);
        } else if (path == "/api/messages" && get) {
            response = api_messages(context, request);
        } else if (path == "/api/stats" && get) {
            response = api_stats(context);
        } else if (path.starts_with(api_prefix) && path.ends_with(teach_suffix) && post) {
            std::string_view id = std::string_view(path).substr(
                api_prefix.size(), path.size() - api_prefix.size() - teach_suffix.size());
            // The null form leaves the secret's header as the only way in: the cookie alone does
            // not teach through the API. The permission is checked before the size, so a request
            // without the header gets 403 even when its body is too large.
            response = !may_change(request, nullptr, context.secret, context.form_token)
                ? json_error(403,
                             "a lesson through the API needs the X-Vandrel-Token "
                             "header")
                : request.body_too_large ? json_error(413, "the body is too large")
                                         : api_teach(context, request, id);
        } else if (path == "/" || path.starts_with(message_prefix) || path == "/stats"
                   || path == "/style.css" || path == "/teach" || path == "/login"
                   || path == "/api/messages" || path == "/api/stats"
                   || (path.starts_with(api_prefix) && path.ends_with(teach_suffix))) {
            // Reached when the address is known but no branch above took its method. A new route
            // belongs in this list as well as above, or a wrong method would be answered with 404.
            response = refusal(request, 405, "That method is not taken here.");
        } else {
            response = refusal(request, 404, "There is no such page.");
        }
        break;
    }
    }
    add_safety_headers(&response);
    return response;
}

}  // namespace vandrel
