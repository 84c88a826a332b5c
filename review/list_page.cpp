// The list of messages, newest first.
#include "common/category.hpp"
#include "common/message_digest.hpp"
#include "history/display_text.hpp"
#include "review/review_pages.hpp"
#include "review/time_text.hpp"

namespace vandrel {

namespace {

constexpr std::string_view verdict_words[] = {"SPAM", "NONSPAM", "UNSURE", "ERROR"};

bool is_verdict_word(std::string_view word)
{
    for (std::string_view known : verdict_words) {
        if (word == known)
            return true;
    }
    return false;
}

// The query of the list's address with the filters (and a page) given.
std::string list_address(const MessageFilter& filter, const std::optional<std::string>& before)
{
    std::string address = "/?";
    if (filter.verdict)
        address += "verdict=" + url_encoded(*filter.verdict) + "&";
    if (!filter.text.empty())
        address += "q=" + url_encoded(filter.text) + "&";
    if (before)
        address += "before=" + url_encoded(*before) + "&";
    address.pop_back();
    return address;
}

// The filters the page keeps across a lesson, as hidden fields.
void kept_filters(HtmlWriter& html, const MessageFilter& filter)
{
    if (filter.verdict)
        html << "<input type=\"hidden\" name=\"verdict\" value=\"" << *filter.verdict << "\">";
    if (!filter.text.empty())
        html << "<input type=\"hidden\" name=\"q\" value=\"" << filter.text << "\">";
    if (filter.before)
        html << "<input type=\"hidden\" name=\"before\" value=\"" << *filter.before << "\">";
}

void counts_line(HtmlWriter& html, sqlite3* db, const MessageFilter& filter)
{
    auto counts = verdict_counts(db);
    if (!counts)
        return;
    std::int64_t all = 0;
    for (std::int64_t n : *counts)
        all += n;
    MessageFilter everything;
    everything.text = filter.text;
    html << "<p class=\"counts\"><a href=\"" << list_address(everything, std::nullopt) << "\"";
    if (!filter.verdict)
        html << " class=\"chosen\"";
    html << ">All " << all << "</a>";
    for (std::size_t c = 0; c < category_count; ++c) {
        MessageFilter one = everything;
        one.verdict = std::string(verdict_words[c]);
        html << "<a href=\"" << list_address(one, std::nullopt) << "\"";
        if (filter.verdict == one.verdict)
            html << " class=\"chosen\"";
        html << ">";
        verdict_badge(html, verdict_words[c]);
        html << " " << (*counts)[c] << "</a>";
    }
    html << "</p>";
}

void search_form(HtmlWriter& html, const MessageFilter& filter)
{
    html << "<form class=\"search\" method=\"get\" action=\"/\">";
    if (filter.verdict)
        html << "<input type=\"hidden\" name=\"verdict\" value=\"" << *filter.verdict << "\">";
    html << "<input type=\"search\" name=\"q\" maxlength=\"200\" placeholder=\"sender or subject\""
            " value=\""
         << filter.text << "\"> <button type=\"submit\">Search</button></form>";
}

void teach_buttons(HtmlWriter& html, const std::string& id)
{
    html << "<button class=\"spam\" type=\"submit\" name=\"one\" value=\"spam:" << id
         << "\">spam</button> <button class=\"ham\" type=\"submit\" name=\"one\" value=\"ham:" << id
         << "\">ham</button>";
}

void message_row(HtmlWriter& html, ReviewContext& context, const MessageRow& row)
{
    RowLesson lesson = row_lesson(row, context.ledger.lessons(), context.home);
    html << "<tr id=\"m-" << row.id << "\"><td><input type=\"checkbox\" name=\"id\" value=\""
         << row.id << "\" aria-label=\"select\"></td><td class=\"time\">"
         << local_minute(row.first_seen) << "</td><td>" << row.account.value_or("")
         << "</td><td class=\"from\">" << row.from.value_or("")
         << "</td><td class=\"subject\"><a href=\"/message/" << row.id << "\">"
         << row.subject.value_or("(no subject)") << "</a></td><td>";
    verdict_badge(html, row.verdict);
    html << "</td><td class=\"number\">" << spamicity_text(row.spamicity)
         << "</td><td class=\"teach\">";
    if (lesson.taught)
        html << "<span class=\"taught\">taught " << *lesson.taught << "</span> ";
    if (lesson.copy)
        teach_buttons(html, row.id);
    else
        html << "<span class=\"note\">no copy</span>";
    html << "</td></tr>";
}

}  // namespace

HttpResponse list_page(ReviewContext& context, const HttpRequest& request)
{
    MessageFilter filter;
    if (auto verdict = query_value(request, "verdict"); verdict && is_verdict_word(*verdict))
        filter.verdict = *verdict;
    if (auto text = query_value(request, "q"))
        filter.text = display_text(*text, longest_search);
    if (auto before = query_value(request, "before"); before && is_message_digest(*before))
        filter.before = *before;

    MessagePage page;
    QueryResult result = list_messages(context.db, filter, &page);
    if (result == QueryResult::unknown_before)
        return error_page(404, "That page of the list is gone: no message of that id.");
    if (result == QueryResult::failed)
        return error_page(500,
                          std::string("The history cannot be read: ") + sqlite3_errmsg(context.db));

    HtmlWriter html;
    begin_page(html, "Messages", "messages");
    counts_line(html, context.db, filter);
    search_form(html, filter);
    html << "<form method=\"post\" action=\"/teach\"><input type=\"hidden\" name=\"token\" "
            "value=\""
         << context.form_token << "\">";
    kept_filters(html, filter);
    html << "<p class=\"note\">" << page.total;
    if (page.total == 1)
        html << " message";
    else
        html << " messages";
    if (filter.verdict || !filter.text.empty())
        html << " match";
    html << ".</p><table><thead><tr><th></th><th>Time</th><th>Account</th><th>From</th>"
            "<th>Subject</th><th>Verdict</th><th>Spamicity</th><th>Teach</th></tr></thead><tbody>";
    for (const MessageRow& row : page.rows)
        message_row(html, context, row);
    html << "</tbody></table><p class=\"bulk\">Selected: <button class=\"spam\" type=\"submit\" "
            "name=\"as\" value=\"spam\">teach as spam</button> <button class=\"ham\" "
            "type=\"submit\" name=\"as\" value=\"ham\">teach as ham</button></p></form>";
    html << "<nav class=\"pages\">";
    if (filter.before)
        html << "<a href=\"" << list_address(filter, std::nullopt) << "\">Newest</a>";
    if (static_cast<int>(page.rows.size()) == filter.limit) {
        std::optional<std::string> last = page.rows.back().id;
        html << "<a href=\"" << list_address(filter, last) << "\">Older</a>";
    }
    html << "</nav>";
    end_page(html);
    return html_response(200, html.take());
}

}  // namespace vandrel
