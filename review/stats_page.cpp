// The statistics: messages per day by verdict, the lessons, and the share
// of verdicts the user corrected, with a chart the server draws (SVG).
#include "common/category.hpp"
#include "history/day_counts.hpp"
#include "review/review_pages.hpp"

#include <algorithm>
#include <cstdio>

namespace vandrel {

namespace {

// The chart shows the last days that had mail; the table all of them.
constexpr std::size_t chart_days = 60;
constexpr int chart_width = 760;
constexpr int chart_height = 240;
constexpr int left_margin = 40;
constexpr int bottom_margin = 30;
constexpr int top_margin = 10;

struct Layer {
    Category category;
    Markup colour;
};

// Bottom to top.
constexpr Layer layers[] = {
    {Category::NONSPAM, "#66bb6a"},
    {Category::UNSURE, "#ba68c8"},
    {Category::SPAM, "#ef5350"},
    {Category::ERROR, "#8d1c1c"},
};

// One decimal, so 1 of 8 gives "12.5 %". A whole of zero gives "-" instead of a division by zero.
std::string percent(std::int64_t part, std::int64_t whole)
{
    if (whole <= 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

std::int64_t total_of(const DayCounts& day)
{
    std::int64_t total = 0;
    for (std::int64_t n : day.verdicts)
        total += n;
    return total;
}

// Draws one stacked bar per day, all on one scale set by the busiest day shown, and then a legend
// built from the same layers table, so that colours and words agree with the bars.
void chart(HtmlWriter& html, const std::vector<DayCounts>& all)
{
    // Of 75 days the first 15 are skipped. The comparison comes before the subtraction because the
    // sizes are unsigned and would wrap with fewer than 60 days.
    const std::size_t first = all.size() > chart_days ? all.size() - chart_days : 0;
    const std::vector<DayCounts> days(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    // Starts at 1, not 0, because y_of divides by it and every count may be zero.
    std::int64_t most = 1;
    for (const DayCounts& day : days)
        most = std::max(most, total_of(day));
    // The plot is 760 - 40 - 10 = 710 wide and 240 - 30 - 10 = 200 high.
    const int plot_width = chart_width - left_margin - 10;
    const int plot_height = chart_height - bottom_margin - top_margin;
    // Sixty days get slots of 710 / 60 = 11 and bars of 11 * 3 / 4 = 8; the rest of a slot is the
    // gap to the next bar.
    const int slot =
        days.empty() ? plot_width : std::max(1, plot_width / static_cast<int>(days.size()));
    const int bar = std::max(1, slot * 3 / 4);
    // SVG's y grows downwards, so a count of 0 lies at 210 and the largest total at 10. With a
    // largest total of 50, a count of 20 gives 20 * 200 / 50 = 80 and y = 130. Multiplying before
    // dividing keeps the integer result from falling to 0.
    auto y_of = [&](std::int64_t count) {
        return top_margin + plot_height - static_cast<int>(count * plot_height / most);
    };

    html << "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" << chart_width
         << "\" height=\"" << chart_height << "\" viewBox=\"0 0 " << chart_width << " "
         << chart_height << "\"><title>Messages per day by verdict</title>";
    // The axes and the scale.
    html << "<line x1=\"" << left_margin << "\" y1=\"" << top_margin << "\" x2=\"" << left_margin
         << "\" y2=\"" << (top_margin + plot_height) << "\" stroke=\"#90a4ae\"/>"
         << "<line x1=\"" << left_margin << "\" y1=\"" << (top_margin + plot_height) << "\" x2=\""
         << (left_margin + plot_width) << "\" y2=\"" << (top_margin + plot_height)
         << "\" stroke=\"#90a4ae\"/>"
         << "<text x=\"" << (left_margin - 4) << "\" y=\"" << (top_margin + 10)
         << "\" text-anchor=\"end\">" << most << "</text><text x=\"" << (left_margin - 4)
         << "\" y=\"" << (top_margin + plot_height) << "\" text-anchor=\"end\">0</text>";
    // Dates are thinned by index: 60 days have them at 0, 7 and so on to 56, and at the last, 59.
    // With 58 days, 56 goes without one, as it would run into the date at 57.
    for (std::size_t i = 0; i < days.size(); ++i) {
        const DayCounts& day = days[i];
        const int x = left_margin + 2 + static_cast<int>(i) * slot;
        // The count already stacked under the next layer. Both edges of a layer come from running
        // totals: with 5 below and 3 in this layer it spans y_of(5) to y_of(8), so neighbours
        // share an edge and rounding errors do not add up.
        std::int64_t below = 0;
        for (const Layer& layer : layers) {
            const std::int64_t n = day.verdicts[static_cast<std::size_t>(layer.category)];
            // Without this an empty layer would still be drawn, as the height is at least 1.
            if (n == 0)
                continue;
            const int top = y_of(below + n);
            const int bottom = y_of(below);
            html << "<rect x=\"" << x << "\" y=\"" << top << "\" width=\"" << bar << "\" height=\""
                 << std::max(1, bottom - top) << "\" fill=\"" << layer.colour << "\"><title>"
                 << day.day << ": " << n << " " << category_word(layer.category)
                 << "</title></rect>";
            below += n;
        }
        // Comes after the layers because SVG paints later shapes over earlier ones; the bar is
        // narrower and half transparent, so the stack stays visible behind it.
        if (day.taught > 0) {
            const int top = y_of(day.taught);
            html << "<rect x=\"" << (x + bar / 3) << "\" y=\"" << top << "\" width=\""
                 << std::max(1, bar / 3) << "\" height=\"" << (y_of(0) - top)
                 << "\" fill=\"#263238\" fill-opacity=\"0.55\"><title>" << day.day << ": "
                 << day.taught << " taught</title></rect>";
        }
        // A date under the first bar and then about every week.
        if (i == 0 || i + 1 == days.size() || (i % 7 == 0 && days.size() - i > 3))
            html << "<text x=\"" << x << "\" y=\"" << (chart_height - 12) << "\">"
                 << day.day.substr(5) << "</text>";
    }
    html << "</svg>";
    html << "<p class=\"note\">";
    for (const Layer& layer : layers) {
        html << "<svg width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\" fill=\""
             << layer.colour << "\"/></svg> " << category_word(layer.category) << " &nbsp; ";
    }
    html << "<svg width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\" fill=\"#263238\" "
            "fill-opacity=\"0.55\"/></svg> taught. Days in UTC.</p>";
}

}  // namespace

HttpResponse stats_page(ReviewContext& context)
{
    // A failed read ends here with status 500, before any page is begun, while sqlite3_errmsg
    // still tells of the connection's latest error.
    auto days = day_counts(context.db, context.ledger.lessons());
    if (!days)
        return error_page(500,
                          std::string("The history cannot be read: ") + sqlite3_errmsg(context.db));
    std::array<std::int64_t, 4> totals{};
    std::int64_t taught = 0, corrected = 0;
    for (const DayCounts& day : *days) {
        for (std::size_t c = 0; c < category_count; ++c)
            totals[c] += day.verdicts[c];
        taught += day.taught;
        corrected += day.corrected;
    }
    // The fourth total holds the messages that could not be classified. They count as messages but
    // not as judged, so they do not alter the percentages: totals of 30, 60, 10 and 2 give 102
    // messages and 100 judged, and 4 corrected make 4.0 % and 96.0 %.
    const std::int64_t judged = totals[0] + totals[1] + totals[2];
    const std::int64_t all = judged + totals[3];

    HtmlWriter html;
    begin_page(html, "Statistics", "stats");
    html << "<h2>Statistics</h2><dl class=\"fields\"><dt>Messages</dt><dd>" << all
         << "</dd><dt>Judged</dt><dd>" << judged << " (" << totals[3]
         << " could not be classified)</dd><dt>Lessons taught</dt><dd>" << taught
         << "</dd><dt>Verdicts corrected</dt><dd>" << corrected << " of " << judged
         << " judged: " << percent(corrected, judged) << "</dd><dt>Accuracy you saw</dt><dd>"
         << percent(judged - corrected, judged) << "</dd></dl>";
    // The summary is already written by now; only the chart and the table are left out.
    if (days->empty()) {
        html << "<p class=\"note\">No messages yet.</p>";
        end_page(html);
        return html_response(200, html.take());
    }
    chart(html, *days);
    // The four verdict headings must stand in the numeric order of Category, because the cells
    // below are filled by index.
    html << "<table><thead><tr><th>Day</th><th>SPAM</th><th>NONSPAM</th><th>UNSURE</th>"
            "<th>ERROR</th><th>Taught</th><th>Corrected</th></tr></thead><tbody>";
    // Backwards through the list, so the table runs in the opposite order to the chart.
    for (auto day = days->rbegin(); day != days->rend(); ++day) {
        html << "<tr><td>" << day->day << "</td>";
        for (std::size_t c = 0; c < category_count; ++c)
            html << "<td class=\"number\">" << day->verdicts[c] << "</td>";
        html << "<td class=\"number\">" << day->taught << "</td><td class=\"number\">"
             << day->corrected << "</td></tr>";
    }
    html << "</tbody></table>";
    end_page(html);
    return html_response(200, html.take());
}

}  // namespace vandrel
