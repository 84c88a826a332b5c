// The same data as JSON, for scripts and tests.
#include "common/message_digest.hpp"
#include "history/day_counts.hpp"
#include "history/display_text.hpp"
#include "review/json_writer.hpp"
#include "review/request_body.hpp"
#include "review/review_pages.hpp"
#include "review/time_text.hpp"

#include <charconv>

namespace vandrel {

namespace {

// All answers of these handlers, errors included, leave through here, so the content type is set
// in one place.
HttpResponse json_response(int status, std::string body)
{
    HttpResponse response;
    response.status = status;
    response.content_type = "application/json";
    response.body = std::move(body);
    return response;
}

// Writes one whole object at the writer's current place: an element of the array in api_messages,
// the entire document in api_teach. A script therefore reads the same fields from both.
void message_json(JsonWriter& json, ReviewContext& context, const MessageRow& row)
{
    RowLesson lesson = row_lesson(row, context.ledger.lessons(), context.home);
    json.begin_object();
    json.key("id").value(std::string_view(row.id));
    json.key("first_seen").value(std::string_view(iso_utc(row.first_seen)));
    json.key("last_seen").value(std::string_view(iso_utc(row.last_seen)));
    json.key("seen").value(row.seen);
    json.key("account").value(row.account);
    json.key("message_id").value(row.message_id);
    json.key("from").value(row.from);
    json.key("subject").value(row.subject);
    json.key("verdict").value(std::string_view(row.verdict));
    json.key("spamicity").value(row.spamicity);
    json.key("size").value(row.size);
    json.key("copy").value(lesson.copy);
    json.key("taught").value(lesson.taught);
    json.end_object();
}

// The match is exact and case-sensitive: "spam" is refused, "SPAM" passes. api_stats uses the same
// four words as keys.
bool is_verdict_word(std::string_view word)
{
    return word == "SPAM" || word == "NONSPAM" || word == "UNSURE" || word == "ERROR";
}

}  // namespace

HttpResponse json_error(int status, std::string_view what)
{
    JsonWriter json;
    json.begin_object().key("error").value(what).end_object();
    return json_response(status, json.take());
}

// Each parameter is optional, and one left out keeps the filter's default. The first bad one ends
// the request with 400, before the database is asked.
HttpResponse api_messages(ReviewContext& context, const HttpRequest& request)
{
    MessageFilter filter;
    if (auto verdict = query_value(request, "verdict")) {
        if (!is_verdict_word(*verdict))
            return json_error(400, "verdict is one of SPAM, NONSPAM, UNSURE, ERROR");
        filter.verdict = *verdict;
    }
    if (auto text = query_value(request, "q")) {
        // The length is counted in bytes as sent, before display_text works on it; a longer search
        // is refused instead of quietly cut.
        if (text->size() > longest_search)
            return json_error(400, "q is at most 200 bytes");
        filter.text = display_text(*text, longest_search);
    }
    if (auto before = query_value(request, "before")) {
        // This checks the form only. A well-formed id that belongs to no message is found out by
        // list_messages and becomes the 404 below.
        if (!is_message_digest(*before))
            return json_error(400, "before is the id of a message");
        filter.before = *before;
    }
    if (auto limit = query_value(request, "limit")) {
        int number = 0;
        auto [end, error] = std::from_chars(limit->data(), limit->data() + limit->size(), number);
        // A number too big for an int, such as 99999999999, counts as asking for the most. With a
        // minus sign it falls through to the 400, as do "0", "12x" and an empty value.
        if (error == std::errc::result_out_of_range && !limit->starts_with('-'))
            number = most_page_rows;
        else if (error != std::errc() || end != limit->data() + limit->size() || number < 1)
            return json_error(400, "limit is a whole number from 1 to 1000");
        // 5000 fits an int and is lowered to the bound, not refused.
        filter.limit = std::min(number, most_page_rows);
    }
    MessagePage page;
    switch (list_messages(context.db, filter, &page)) {
    case QueryResult::ok:
        break;
    case QueryResult::unknown_before:
        return json_error(404, "before names no message");
    case QueryResult::failed:
        // SQLite's message describes the latest call on this connection, so it is read before any
        // other call is made.
        return json_error(500,
                          std::string("the history cannot be read: ") + sqlite3_errmsg(context.db));
    }
    JsonWriter json;
    json.begin_object().key("messages").begin_array();
    for (const MessageRow& row : page.rows)
        message_json(json, context, row);
    json.end_array().key("total").value(page.total).end_object();
    return json_response(200, json.take());
}

// The id and the body are both checked before teach_messages runs, so a refused request teaches
// nothing.
HttpResponse api_teach(ReviewContext& context, const HttpRequest& request, std::string_view id)
{
    if (!is_message_digest(id))
        return json_error(404, "no message of that id");
    auto body = parse_json_strings(request.body);
    if (!body)
        return json_error(400,
                          "the body is a JSON object: {\"as\": \"spam\"} or {\"as\": \"ham\"}");
    auto kind = body->find("as");
    // A second key is refused too: {"as": "spam", "x": "y"} gets 400. The test for end() comes
    // first because the later ones dereference `kind`.
    if (kind == body->end() || body->size() != 1
        || (kind->second != "spam" && kind->second != "ham"))
        return json_error(400, "the body is {\"as\": \"spam\"} or {\"as\": \"ham\"}");
    int status = 200;
    // Failure is told by a text that is not empty; `status` then goes out as the HTTP status with
    // it.
    std::string failed = teach_messages(context, kind->second, {std::string(id)}, &status);
    if (!failed.empty())
        return json_error(status, failed);
    // The row is read after the lesson, so that the answer describes the message as it stands now.
    std::optional<MessageRow> row = find_message(context.db, std::string(id));
    if (!row)
        return json_error(404, "no message of that id");
    JsonWriter json;
    message_json(json, context, *row);
    return json_response(200, json.take());
}

// No value means the history could not be read and gives 500; an empty list of days is a good
// answer with an empty array.
HttpResponse api_stats(ReviewContext& context)
{
    auto days = day_counts(context.db, context.ledger.lessons());
    if (!days)
        return json_error(500,
                          std::string("the history cannot be read: ") + sqlite3_errmsg(context.db));
    JsonWriter json;
    json.begin_object().key("days").begin_array();
    for (const DayCounts& day : *days) {
        json.begin_object().key("day").value(std::string_view(day.day));
        // The verdicts are told apart by position alone, so this order must stay the one
        // day_counts fills them in.
        json.key("SPAM").value(day.verdicts[0]);
        json.key("NONSPAM").value(day.verdicts[1]);
        json.key("UNSURE").value(day.verdicts[2]);
        json.key("ERROR").value(day.verdicts[3]);
        json.key("taught").value(day.taught);
        json.end_object();
    }
    json.end_array().end_object();
    return json_response(200, json.take());
}

}  // namespace vandrel
