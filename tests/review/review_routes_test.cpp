// The review page's answers, request by request, on a home of a test's
// making: the refusals, the pages, the JSON API and teaching through the
// real vandrel-train and bogofilter.
#include "common/message_digest.hpp"
#include "history/history_db.hpp"
#include "history/row_lesson.hpp"
#include "history/sighting.hpp"
#include "platform/executable.hpp"
#include "review/request_guard.hpp"
#include "review/review_pages.hpp"
#include "review/review_secret.hpp"
#include "tests/support/test_support.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace vandrel::test {
namespace {

// Drives handle_request with hand-built requests and checks the status, headers and body, and what
// changed on disk. ReviewHome builds a fresh temporary home for each test, with three messages
// recorded in the history and filed as copies, and a context holding the secret, the form token,
// the database and the ledger. A message is named by the digest of its content, so a test
// recomputes the id from the text. Reading goes through GET routes; an accepted lesson goes
// through POST, moves the copy, enters the ledger and then shows in the pages and the API.
std::string digest(const std::string& content)
{
    MessageDigest d;
    d.add(content);
    return d.hex();
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string header_of(const HttpResponse& response, const std::string& name)
{
    for (const auto& [key, value] : response.headers)
        if (key == name)
            return value;
    return "";
}

// Markup sits in three places: the sender's name, encoded so that =3C and =3E decode to angle
// brackets, the subject, and the HTML body. A page that escaped before decoding would let the
// first one through.
const std::string hostile =
    "From: =?utf-8?q?Mallory_=3Cscript=3E?= <m@evil.example>\r\n"
    "Subject: <script>window.pwned=1</script> Hello\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/html; charset=utf-8\r\n\r\n"
    "<html><body><script>window.pwned=1</script><img src=x onerror=alert(1)>"
    "<p>Visible text</p></body></html>\r\n";
const std::string spam = "From: offers@win.example\r\nSubject: WIN NOW\r\n\r\nclick here\r\n";
const std::string plain = "From: anna@friends.example\r\nSubject: Agenda\r\n\r\nHello, the "
                          "agenda follows.\r\n";

// A home with three messages in its history and their copies filed.
class ReviewHome : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* folder :
             {"Messages/SPAM", "Messages/NONSPAM", "Messages/UNSURE", "Bogofilter"})
            std::filesystem::create_directories(home / folder);
        write_file(home / "Bogofilter/bogofilter.cf", read_file(BOGOFILTER_CF));
        std::string why;
        ASSERT_TRUE(open_history(home.path(), &store, &why)) << why;
        ASSERT_TRUE(load_or_make_secret(home.path(), &context.secret, &why)) << why;
        context.home = home.path();
        context.port = 8180;
        context.form_token = form_token(context.secret);
        context.db = store.db.get();
        context.ledger = LedgerCache(ledger_path_in(home.path()));
        const char* path = std::getenv("PATH");
        // Left empty when bogofilter is not found, which is how the teaching test knows to skip.
        context.bogofilter = find_on_path("bogofilter", path ? path : "/usr/bin").value_or("");

        // The times are seconds since 1970 and fix the order: this message is the oldest and the
        // spam one the newest. The spamicities are set by hand; the classifier is not run here.
        file(hostile, "Messages/UNSURE/00100001.msg", Category::UNSURE, 1000, 0.5);
        file(plain, "Messages/NONSPAM/00100002.msg", Category::NONSPAM, 2000, 0.01);
        file(spam, "Messages/SPAM/00100003.msg", Category::SPAM, 3000, 0.99);
    }

    // Files one message in the two ways the routes need: the copy on disk and a history row
    // pointing to it. The row's copy path is relative to the home, and its id is the digest of the
    // full content.
    void file(const std::string& content, const std::string& copy, Category verdict,
              std::int64_t at, double spamicity)
    {
        write_file(home / copy, content);
        Sighting s;
        s.id = digest(content);
        s.at = at;
        s.header = summarize_header(content);
        s.size = static_cast<std::int64_t>(content.size());
        s.verdict = verdict;
        s.spamicity = spamicity;
        s.copy = copy;
        s.account = "reader@127.0.0.1:1110";
        SightingWriter writer(store.db.get());
        std::string why;
        ASSERT_TRUE(writer.record(s, &why)) << why;
    }

    // Starts from a request the guard admits, with the right host and cookie, so a test of a
    // refusal has to take something away or replace it.
    HttpRequest request(const std::string& method, const std::string& path,
                        std::vector<std::pair<std::string, std::string>> query = {})
    {
        HttpRequest r;
        r.method = method;
        r.path = path;
        r.query = std::move(query);
        r.host = "127.0.0.1:8180";
        r.cookie = context.secret;
        return r;
    }

    HttpResponse get(const std::string& path,
                     std::vector<std::pair<std::string, std::string>> query = {})
    {
        return handle_request(context, request("GET", path, std::move(query)));
    }

    // Members are destroyed in reverse order: the context with its borrowed database pointer
    // first, then the store that owns the database, then the home itself.
    TempDir home;
    HistoryDb store;
    ReviewContext context;
};

TEST_F(ReviewHome, WithoutTheSecretOrFromAForeignHostNothingIsShown)
{
    struct Row {
        const char* name;
        std::optional<std::string> host, cookie, header;
        std::string path;
    };
    // The two foreign-host rows carry the right secret and fail on the host alone; the others have
    // our host and no valid secret. Even the stylesheet is behind the secret.
    const Row rows[] = {
        {"NoSecret", "127.0.0.1:8180", std::nullopt, std::nullopt, "/"},
        {"WrongCookie", "127.0.0.1:8180", std::string(64, '0'), std::nullopt, "/"},
        {"ApiWithoutHeader", "127.0.0.1:8180", std::nullopt, std::nullopt, "/api/messages"},
        {"ForeignHost", "rebound.example:8180", context.secret, std::nullopt, "/"},
        {"ForeignHostWithHeader", "rebound.example:8180", std::nullopt, context.secret,
         "/api/messages"},
        {"Stylesheet", "127.0.0.1:8180", std::nullopt, std::nullopt, "/style.css"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpRequest r = request("GET", row.path);
        r.host = row.host;
        r.cookie = row.cookie;
        r.token_header = row.header;
        HttpResponse response = handle_request(context, r);
        EXPECT_EQ(response.status, 403);
        EXPECT_FALSE(has(response.body, "Agenda"));
        EXPECT_FALSE(has(response.body, context.secret));
        // Refusals carry the policy too, and those under /api/ answer in JSON so that a script can
        // read them.
        EXPECT_FALSE(header_of(response, "Content-Security-Policy").empty());
        if (row.path.starts_with("/api/")) {
            EXPECT_EQ(response.content_type, "application/json");
        }
    }
}

TEST_F(ReviewHome, TheLoginAddressSetsTheCookieAndLeavesTheSecretOutOfTheAddressBar)
{
    HttpRequest r = request("GET", "/login", {{"token", context.secret}});
    r.cookie.reset();
    HttpResponse response = handle_request(context, r);
    EXPECT_EQ(response.status, 303);
    EXPECT_EQ(header_of(response, "Location"), "/");
    EXPECT_EQ(header_of(response, "Set-Cookie"),
              "vandrel_review_8180=" + context.secret + "; HttpOnly; SameSite=Strict; Path=/");
    r.query = {{"token", std::string(64, 'f')}};
    response = handle_request(context, r);
    EXPECT_EQ(response.status, 403);
    EXPECT_TRUE(header_of(response, "Set-Cookie").empty());
}

TEST_F(ReviewHome, TheListShowsStrangersTextAsText)
{
    HttpResponse response = get("/");
    ASSERT_EQ(response.status, 200);
    const std::string& page = response.body;
    EXPECT_TRUE(has(page, "&lt;script&gt;window.pwned=1&lt;/script&gt; Hello"));
    EXPECT_TRUE(has(page, "&quot;Mallory &lt;script&gt;&quot; &lt;m@evil.example&gt;"));
    EXPECT_FALSE(has(page, "<script"));
    EXPECT_FALSE(has(page, "<img"));
    // Newest first, each verdict in its colour, the counts on top.
    EXPECT_LT(page.find("WIN NOW"), page.find("Agenda"));
    // Absent text is found at npos, the largest position, so a missing WIN NOW or Agenda fails
    // these comparisons as well.
    EXPECT_LT(page.find("Agenda"), page.find("Hello"));
    EXPECT_TRUE(has(page, "All 3</a>"));
    EXPECT_TRUE(has(page, "<span class=\"verdict v-UNSURE\">UNSURE</span> 1</a>"));
    // The page carries the derived token for its forms, but not the secret itself.
    EXPECT_TRUE(has(page, "name=\"token\" value=\"" + context.form_token + "\""));
    EXPECT_FALSE(has(page, context.secret));

    HttpResponse filtered = get("/", {{"verdict", "SPAM"}});
    EXPECT_TRUE(has(filtered.body, "WIN NOW"));
    EXPECT_FALSE(has(filtered.body, "Agenda"));
    HttpResponse searched = get("/", {{"q", "friends"}});
    EXPECT_TRUE(has(searched.body, "Agenda"));
    EXPECT_FALSE(has(searched.body, "WIN NOW"));
}

TEST_F(ReviewHome, OneMessageShowsItsHtmlAsTextAndWhy)
{
    HttpResponse response = get("/message/" + digest(hostile));
    ASSERT_EQ(response.status, 200);
    const std::string& page = response.body;
    EXPECT_TRUE(has(page, "HTML is never rendered here"));
    EXPECT_TRUE(has(page,
                    "&lt;script&gt;window.pwned=1&lt;/script&gt;&lt;img src=x "
                    "onerror=alert(1)&gt;&lt;p&gt;Visible text"));
    EXPECT_FALSE(has(page, "<script"));
    EXPECT_FALSE(has(page, "<img"));
    EXPECT_TRUE(has(page, "Messages/UNSURE/00100001.msg"));
    // Nothing learnt yet in this home: the page says so instead of why.
    EXPECT_TRUE(has(page, "The classifier has learnt nothing yet")) << page;
    EXPECT_EQ(get("/message/" + std::string(64, 'e')).status, 404);
    EXPECT_EQ(get("/message/../../etc/passwd").status, 404);
}

TEST_F(ReviewHome, TheApiAnswersEveryFieldNewestFirst)
{
    // Two of the three rows are asked for, yet total stays 3: it counts the matches, not the rows
    // sent.
    HttpRequest r = request("GET", "/api/messages", {{"limit", "2"}});
    r.cookie.reset();
    r.token_header = context.secret;
    HttpResponse response = handle_request(context, r);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json");
    const std::string& body = response.body;
    EXPECT_TRUE(has(body, "\"total\":3}"));
    // 3000 seconds after the start of 1970 is 00:50:00 UTC. The message_id is null because the
    // spam text has no such header, and taught is null because no lesson was given.
    EXPECT_TRUE(has(body,
                    "{\"id\":\"" + digest(spam)
                        + "\",\"first_seen\":\"1970-01-01T00:50:00Z\",\"last_seen\":"
                          "\"1970-01-01T00:50:00Z\",\"seen\":1,\"account\":"
                          "\"reader@127.0.0.1:1110\",\"message_id\":null,\"from\":"
                          "\"offers@win.example\",\"subject\":\"WIN NOW\",\"verdict\":"
                          "\"SPAM\",\"spamicity\":0.990000,\"size\":58,\"copy\":"
                          "\"Messages/SPAM/00100003.msg\",\"taught\":null}"))
        << body;
    EXPECT_TRUE(has(body, "\"subject\":\"Agenda\""));
    EXPECT_FALSE(has(body, "Hello"));  // past the limit

    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> query;
        int status;
        const char* part;
    };
    // A limit that is too large is still answered, even one beyond 64 bits, but zero, a negative
    // number or a word is an error. For before, a malformed id gives 400 and a well-formed unknown
    // one 404. Verdict names must match in case, so spam is refused.
    const Row rows[] = {
        {"Before", {{"before", digest(plain)}}, 200, "\"total\":3}"},
        {"Verdict", {{"verdict", "UNSURE"}}, 200, "\"total\":1}"},
        {"Search", {{"q", "agenda"}}, 200, "\"total\":1}"},
        {"LimitAbove1000IsCapped", {{"limit", "5000"}}, 200, "\"total\":3}"},
        {"LimitOverflowIsCapped", {{"limit", "99999999999999999999"}}, 200, "\"total\":3}"},
        {"LimitZero", {{"limit", "0"}}, 400, "\"error\":"},
        {"LimitNegative", {{"limit", "-1"}}, 400, "\"error\":"},
        {"LimitText", {{"limit", "ten"}}, 400, "\"error\":"},
        {"UnknownVerdict", {{"verdict", "spam"}}, 400, "\"error\":"},
        {"BeforeNoId", {{"before", "x"}}, 400, "\"error\":"},
        {"BeforeUnknown", {{"before", std::string(64, 'e')}}, 404, "\"error\":"},
        {"LongSearch", {{"q", std::string(201, 'q')}}, 400, "\"error\":"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        r.query = row.query;
        response = handle_request(context, r);
        EXPECT_EQ(response.status, row.status);
        EXPECT_TRUE(has(response.body, row.part)) << response.body;
    }
    // The before id is exclusive: starting from the plain message, only the older hostile one is
    // left.
    r.query = {{"before", digest(plain)}};
    EXPECT_TRUE(has(handle_request(context, r).body, "Hello"));
    EXPECT_FALSE(has(handle_request(context, r).body, "Agenda"));

    r.path = "/api/stats";
    r.query.clear();
    response = handle_request(context, r);
    // All three times fall within the first hour of 1970, so they share one day; counts of zero
    // are written out.
    EXPECT_EQ(response.body,
              "{\"days\":[{\"day\":\"1970-01-01\",\"SPAM\":1,\"NONSPAM\":1,"
              "\"UNSURE\":1,\"ERROR\":0,\"taught\":0}]}");
}

TEST_F(ReviewHome, ALessonFromThePageNeedsItsFormToken)
{
    const std::string id = digest(hostile);
    HttpRequest r = request("POST", "/teach");
    r.body = "one=spam%3A" + id;  // no token: as another site's form would send it
    HttpResponse response = handle_request(context, r);
    EXPECT_EQ(response.status, 403);
    r.body = "token=" + context.secret + "&one=spam%3A" + id;  // the secret is no form token
    EXPECT_EQ(handle_request(context, r).status, 403);
    // The refusal has to come before any effect: the copy is still in place and no ledger was
    // written.
    EXPECT_TRUE(file_exists(home / "Messages/UNSURE/00100001.msg"));
    EXPECT_FALSE(file_exists(ledger_path_in(home.path())));

    // The API takes a lesson only with the header.
    HttpRequest api = request("POST", "/api/messages/" + id + "/teach");
    // The cookie is right, but this JSON body brings no form token, so only the header would do.
    api.body = "{\"as\": \"spam\"}";
    EXPECT_EQ(handle_request(context, api).status, 403);
    EXPECT_TRUE(file_exists(home / "Messages/UNSURE/00100001.msg"));
}

TEST_F(ReviewHome, TeachingMovesTheCopyAndTheRowShowsTheLesson)
{
    if (context.bogofilter.empty())
        GTEST_SKIP() << "needs bogofilter";
    const std::string id = digest(hostile);
    HttpRequest r = request("POST", "/teach");
    // The verdict field hands back the filter the list was showing; the redirect restores it, and
    // its fragment leads to the row of the message.
    r.body = "token=" + context.form_token + "&verdict=UNSURE&one=spam%3A" + id;
    HttpResponse response = handle_request(context, r);
    ASSERT_EQ(response.status, 303) << response.body;
    EXPECT_EQ(header_of(response, "Location"), "/?verdict=UNSURE#m-" + id);
    EXPECT_TRUE(file_exists(home / "Messages/SPAM/00100001.msg"));
    EXPECT_FALSE(file_exists(home / "Messages/UNSURE/00100001.msg"));
    Ledger ledger;
    ASSERT_TRUE(read_ledger(ledger_path_in(home.path()), &ledger));
    ASSERT_NE(ledger.find(id), nullptr);
    EXPECT_EQ(ledger.find(id)->kind, LessonKind::spam);
    EXPECT_TRUE(has(get("/").body, "<span class=\"taught\">taught spam</span>"));
    // Learnt now: the message page says why the classifier judges it so.
    EXPECT_TRUE(has(get("/message/" + id).body, "bogofilter now says: <code>Unsure, tests="));

    // The API: a script's lesson with the header answers the updated row.
    const std::string ham = digest(plain);
    HttpRequest api = request("POST", "/api/messages/" + ham + "/teach");
    api.cookie.reset();
    api.token_header = context.secret;
    // The plain message is taught as spam at first, so the batch below has a lesson to turn round
    // for both messages.
    api.body = "{\"as\": \"spam\"}";
    response = handle_request(context, api);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_TRUE(has(response.body, "\"copy\":\"Messages/SPAM/00100002.msg\",\"taught\":\"spam\"}"))
        << response.body;
    // An unknown lesson word gives 400; a good one for an id that is not in the history gives 404.
    api.body = "{\"as\": \"eggs\"}";
    EXPECT_EQ(handle_request(context, api).status, 400);
    api.path = "/api/messages/" + std::string(64, 'e') + "/teach";
    api.body = "{\"as\": \"ham\"}";
    EXPECT_EQ(handle_request(context, api).status, 404);

    // Several rows at once.
    r.body = "token=" + context.form_token + "&as=ham&id=" + id + "&id=" + ham;
    // One as value applies to both ids in the body. Both messages stood as spam until now, so both
    // copies move out of SPAM and both ledger entries turn to ham.
    response = handle_request(context, r);
    ASSERT_EQ(response.status, 303) << response.body;
    EXPECT_TRUE(file_exists(home / "Messages/NONSPAM/00100001.msg"));
    EXPECT_TRUE(file_exists(home / "Messages/NONSPAM/00100002.msg"));
    // Starts from an empty ledger so that nothing from the first reading can satisfy the checks.
    ledger = Ledger();
    ASSERT_TRUE(read_ledger(ledger_path_in(home.path()), &ledger));
    EXPECT_EQ(ledger.find(id)->kind, LessonKind::ham);
    EXPECT_EQ(ledger.find(ham)->kind, LessonKind::ham);

    HttpRequest stats = request("GET", "/api/stats");
    // Four lessons were given on two messages, and the count is 2: a message counts once, even
    // after its lesson was changed.
    EXPECT_TRUE(has(handle_request(context, stats).body, "\"taught\":2}"));
    EXPECT_TRUE(has(get("/stats").body, "<svg"));
}

TEST_F(ReviewHome, ALessonWithoutACopyOrOfNoMessageIsRefused)
{
    // The history row stays, so the message is known but has no copy left to teach from: 409, not
    // 404.
    std::filesystem::remove(home / "Messages/NONSPAM/00100002.msg");
    HttpRequest r = request("POST", "/teach");
    r.body = "token=" + context.form_token + "&one=spam%3A" + digest(plain);
    EXPECT_EQ(handle_request(context, r).status, 409);
    r.body = "token=" + context.form_token + "&one=spam%3A" + std::string(64, 'e');
    EXPECT_EQ(handle_request(context, r).status, 404);
    r.body = "token=" + context.form_token + "&one=eggs%3A" + digest(hostile);
    EXPECT_EQ(handle_request(context, r).status, 400);
    r.body = "token=" + context.form_token + "&as=spam";
    EXPECT_EQ(handle_request(context, r).status, 400);
    // A known path with the wrong method gives 405, an unknown path 404.
    EXPECT_EQ(handle_request(context, request("GET", "/teach")).status, 405);
    EXPECT_EQ(handle_request(context, request("POST", "/")).status, 405);
    EXPECT_EQ(get("/nowhere").status, 404);
}

}  // namespace
}  // namespace vandrel::test
