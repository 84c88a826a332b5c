// One message: what the history holds of it, its header and text as read
// from its filed copy, why the classifier judges it so now, and teaching.
#include "review/classifier_why.hpp"
#include "review/message_text.hpp"
#include "review/review_pages.hpp"
#include "review/time_text.hpp"

#include <cstdio>

namespace vandrel {

namespace {

void field(HtmlWriter& html, std::string_view name, std::string_view value)
{
    html << "<dt>" << name << "</dt><dd>" << value << "</dd>";
}

std::string fixed(double value, int digits)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

void history_fields(HtmlWriter& html, const MessageRow& row, const RowLesson& lesson)
{
    html << "<dl class=\"fields\"><dt>Verdict</dt><dd>";
    verdict_badge(html, row.verdict);
    html << " spamicity " << spamicity_text(row.spamicity);
    if (lesson.taught)
        html << " <span class=\"taught\">taught " << *lesson.taught << "</span>";
    html << "</dd>";
    field(html, "First seen", local_minute(row.first_seen));
    field(html, "Last seen", local_minute(row.last_seen));
    field(html, "Seen", std::to_string(row.seen) + (row.seen == 1 ? " time" : " times"));
    if (row.account)
        field(html, "Account", *row.account);
    field(html, "Size", std::to_string(row.size) + " bytes");
    field(html, "Filed copy", lesson.copy ? *lesson.copy : std::string("none"));
    field(html, "Id", row.id);
    html << "</dl>";
}

void teach_form(HtmlWriter& html, ReviewContext& context, const std::string& id)
{
    html << "<form method=\"post\" action=\"/teach\"><input type=\"hidden\" name=\"token\" "
            "value=\""
         << context.form_token << "\"><input type=\"hidden\" name=\"return\" value=\"message\">"
         << "Teach: <button class=\"spam\" type=\"submit\" name=\"one\" value=\"spam:" << id
         << "\">spam</button> <button class=\"ham\" type=\"submit\" name=\"one\" value=\"ham:" << id
         << "\">ham</button></form>";
}

void copy_text(HtmlWriter& html, const MessageText& text)
{
    html << "<h2>Header</h2><dl class=\"fields\">";
    for (const auto& [name, value] : text.fields)
        field(html, name, value);
    html << "</dl><h2>Text</h2>";
    if (text.cut)
        html << "<p class=\"note\">Only the first 4 MiB of the copy are read.</p>";
    for (const MessagePart& part : text.parts) {
        html << "<h3>" << (part.type.empty() ? std::string("text/plain") : part.type);
        if (!part.name.empty())
            html << " - " << part.name;
        html << "</h3>";
        if (!part.has_text) {
            html << "<p class=\"note\">Not text: not shown.</p>";
            continue;
        }
        if (part.html)
            html << "<p class=\"note\">HTML is never rendered here: this is its source, as "
                    "text.</p>";
        html << "<pre class=\"text\">" << part.text << "</pre>";
        if (part.text_cut)
            html << "<p class=\"note\">The rest of this part is not shown.</p>";
    }
    if (text.more_parts)
        html << "<p class=\"note\">More parts follow; they are not listed.</p>";
}

void why_section(HtmlWriter& html, const ClassifierWhy& why)
{
    html << "<h2>Why, with the word lists as they are now</h2>";
    if (!why.error.empty()) {
        html << "<p class=\"problem\">" << why.error << "</p>";
        return;
    }
    html << "<p>bogofilter now says: <code>" << why.verdict << "</code></p>";
    if (!why.note.empty())
        html << "<p class=\"note\">" << why.note << "</p>";
    if (why.words.empty()) {
        html << "<p class=\"note\">No word weighed: the word lists know none of them.</p>";
        return;
    }
    html << "<table class=\"why\"><thead><tr><th>Word</th><th>Leans to</th><th>Weight</th>"
            "<th>In ham</th><th>In spam</th><th>Messages</th></tr></thead><tbody>";
    for (const WeighedWord& word : why.words) {
        html << "<tr><td><code>" << word.word << "</code></td><td>";
        if (word.weight >= 0.5)
            html << "<span class=\"verdict v-SPAM\">spam</span>";
        else
            html << "<span class=\"verdict v-NONSPAM\">ham</span>";
        html << "</td><td class=\"number\">" << fixed(word.weight, 4)
             << "</td><td class=\"number\">" << fixed(word.ham * 100, 1)
             << " %</td><td class=\"number\">" << fixed(word.spam * 100, 1)
             << " %</td><td class=\"number\">" << static_cast<std::int64_t>(word.count)
             << "</td></tr>";
    }
    html << "</tbody></table>";
}

}  // namespace

HttpResponse message_page(ReviewContext& context, std::string_view id)
{
    std::optional<MessageRow> row = find_message(context.db, std::string(id));
    if (!row)
        return error_page(404, "No message of that id is in the history.");
    RowLesson lesson = row_lesson(*row, context.ledger.lessons(), context.home);

    HtmlWriter html;
    begin_page(html, row->subject.value_or("(no subject)"), "messages");
    html << "<h2>" << row->subject.value_or("(no subject)") << "</h2>";
    history_fields(html, *row, lesson);
    if (!lesson.copy) {
        html << "<p class=\"note\">The filed copy is gone (expired, or removed): its text cannot "
                "be shown, judged or taught.</p>";
        end_page(html);
        return html_response(200, html.take());
    }
    teach_form(html, context, row->id);
    const std::string path = context.home + "/" + *lesson.copy;
    MessageText text = read_message_text(path);
    if (text.read)
        copy_text(html, text);
    else
        html << "<p class=\"problem\">The filed copy cannot be read.</p>";
    why_section(html, explain_verdict(context.bogofilter, context.home, path));
    end_page(html);
    return html_response(200, html.take());
}

}  // namespace vandrel
