// The review page: what each address answers.
#pragma once

#include "history/message_query.hpp"
#include "history/row_lesson.hpp"
#include "review/html_writer.hpp"
#include "review/http_message.hpp"
#include "review/review_context.hpp"

#include <string>
#include <string_view>

namespace vandrel {

// Every request: the guard first, then the page, the stylesheet or the
// API; the safety headers on every answer.
HttpResponse handle_request(ReviewContext& context, const HttpRequest& request);

// The pieces the pages share.
void begin_page(HtmlWriter& html, std::string_view title, std::string_view current);
void end_page(HtmlWriter& html);
HttpResponse html_response(int status, std::string body);
// A page that says what went wrong, with a way back.
HttpResponse error_page(int status, std::string_view what);
// The verdict's word in its colour.
void verdict_badge(HtmlWriter& html, std::string_view verdict);
// A spamicity as the page shows it ("0.9912", "-" when none).
std::string spamicity_text(const std::optional<double>& spamicity);

// The list, newest first, with its filters, counts and teaching buttons.
HttpResponse list_page(ReviewContext& context, const HttpRequest& request);
// One message: its fields, its text, why it was judged so, teaching.
HttpResponse message_page(ReviewContext& context, std::string_view id);
// Messages per day by verdict, lessons and the share corrected.
HttpResponse stats_page(ReviewContext& context);
// The page's own stylesheet.
HttpResponse stylesheet();

// The JSON API.
HttpResponse api_messages(ReviewContext& context, const HttpRequest& request);
HttpResponse api_teach(ReviewContext& context, const HttpRequest& request, std::string_view id);
HttpResponse api_stats(ReviewContext& context);
HttpResponse json_error(int status, std::string_view what);

// Teaches the messages `ids` as `kind` from their filed copies. Empty when
// done, else what went wrong; *status the HTTP status that says so.
std::string teach_messages(ReviewContext& context, std::string_view kind,
                           const std::vector<std::string>& ids, int* status);

}  // namespace vandrel
