// What every page shares: the frame, the stylesheet, the error page.
#include "review/review_pages.hpp"

#include <cstdio>

namespace vandrel {

namespace {

// The colours follow the proxy's screen: spam light red, non-spam light
// green, unsure magenta, errors red.
constexpr std::string_view style = R"css(
body { font-family: sans-serif; margin: 0; color: #222; background: #fafafa; }
header { background: #263238; color: #eceff1; padding: 0.6em 1.2em; display: flex; gap: 2em;
         align-items: baseline; }
header h1 { font-size: 1.2em; margin: 0; }
header a { color: #eceff1; text-decoration: none; margin-right: 1.2em; }
header a.current { text-decoration: underline; }
main { padding: 1em 1.2em; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { text-align: left; padding: 0.3em 0.5em; border-bottom: 1px solid #e0e0e0;
         vertical-align: top; }
th { background: #eceff1; font-weight: 600; }
td.subject { max-width: 36em; overflow-wrap: anywhere; }
td.from { max-width: 20em; overflow-wrap: anywhere; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
td.time, td.teach { white-space: nowrap; }
.verdict { font-weight: 600; padding: 0.1em 0.4em; border-radius: 0.3em; font-size: 0.9em; }
.v-SPAM { background: #ffe0e0; color: #c62828; }
.v-NONSPAM { background: #e0f5e0; color: #2e7d32; }
.v-UNSURE { background: #f7e0f7; color: #8e24aa; }
.v-ERROR { background: #fdd; color: #b71c1c; }
.taught { font-size: 0.85em; padding: 0.1em 0.4em; border: 1px solid #90a4ae;
          border-radius: 0.3em; color: #37474f; white-space: nowrap; }
.counts a { margin-right: 1em; text-decoration: none; }
.counts a.chosen { outline: 2px solid #546e7a; }
form.inline { display: inline; }
button { cursor: pointer; }
button.spam { color: #c62828; }
button.ham { color: #2e7d32; }
.bulk { margin: 0.6em 0; }
.pages a { margin-right: 1.5em; }
pre.text { white-space: pre-wrap; overflow-wrap: anywhere; background: #fff;
           border: 1px solid #e0e0e0; padding: 0.8em; max-height: 40em; overflow: auto; }
dl.fields { display: grid; grid-template-columns: max-content 1fr; gap: 0.2em 1em; }
dl.fields dt { font-weight: 600; }
dl.fields dd { margin: 0; overflow-wrap: anywhere; }
.note { color: #607d8b; font-size: 0.9em; }
.problem { background: #fff3e0; border: 1px solid #ffb74d; padding: 0.6em; }
svg text { font-size: 11px; fill: #455a64; }
)css";

}  // namespace

// Writes everything up to and including the opening main tag; the caller adds its content and then
// calls end_page, which closes what is left open here. `current` is "messages" or "stats" to
// underline that link; another value, such as the empty one error_page passes, marks neither.
void begin_page(HtmlWriter& html, std::string_view title, std::string_view current)
{
    // The Messages link is left without its closing > so that the next step can still add a class
    // to it; the Statistics link is written the same way. The referrer meta says the same as the
    // Referrer-Policy header of add_safety_headers.
    html << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"referrer\" content=\"no-referrer\"><title>"
         << title
         << " - Vandrel review</title><link rel=\"stylesheet\" href=\"/style.css\">"
            "</head><body><header><h1>Vandrel review</h1><nav><a href=\"/\"";
    if (current == "messages")
        html << " class=\"current\"";
    html << ">Messages</a><a href=\"/stats\"";
    if (current == "stats")
        html << " class=\"current\"";
    html << ">Statistics</a></nav></header><main>";
}

void end_page(HtmlWriter& html)
{
    html << "</main></body></html>\n";
}

// Leaves content_type at HttpResponse's own default, unlike stylesheet. The body comes by value,
// so a temporary page can be moved through.
HttpResponse html_response(int status, std::string body)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// Needs no context or database, so it can also answer requests the guard turned away. `what` is
// shown to the reader as its own paragraph.
HttpResponse error_page(int status, std::string_view what)
{
    HtmlWriter html;
    begin_page(html, "Refused", "");
    html << "<p class=\"problem\">" << what << "</p><p><a href=\"/\">Back to the messages</a></p>";
    end_page(html);
    return html_response(status, html.take());
}

// The comparison is exact, so "spam" in small letters shows as ERROR too. A new verdict needs a
// branch here and a matching .v- rule in the stylesheet.
void verdict_badge(HtmlWriter& html, std::string_view verdict)
{
    // The class is one of ours: the verdict words are checked, anything
    // else shows as ERROR.
    if (verdict == "SPAM")
        html << "<span class=\"verdict v-SPAM\">SPAM</span>";
    else if (verdict == "NONSPAM")
        html << "<span class=\"verdict v-NONSPAM\">NONSPAM</span>";
    else if (verdict == "UNSURE")
        html << "<span class=\"verdict v-UNSURE\">UNSURE</span>";
    else
        html << "<span class=\"verdict v-ERROR\">ERROR</span>";
}

// Keeps "no spamicity" apart from zero: nullopt gives "-", 0.0 gives "0.0000".
std::string spamicity_text(const std::optional<double>& spamicity)
{
    if (!spamicity)
        return "-";
    char text[32];
    // Rounded to four decimals, so 0.99996 shows as 1.0000. snprintf stays within the array and
    // ends the text with a null, which the conversion to std::string relies on.
    std::snprintf(text, sizeof text, "%.4f", *spamicity);
    return text;
}

// Served at an address of its own because the Content-Security-Policy admits styles only from
// 'self': a style element inside a page would be ignored.
HttpResponse stylesheet()
{
    HttpResponse response;
    response.content_type = "text/css; charset=utf-8";
    response.body = std::string(style);
    return response;
}

}  // namespace vandrel
