// Who may use the page: the Host names, the secret, the form token, and the
// secret's file; the command line and the listening sockets.
#include "platform/unique_fd.hpp"
#include "review/connection_owner.hpp"
#include "review/loopback_listeners.hpp"
#include "review/request_guard.hpp"
#include "review/review_options.hpp"
#include "review/review_secret.hpp"
#include "tests/support/test_support.hpp"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace vandrel::test {
namespace {

// Checks who gets through to the review page and how it starts up. A request must first name a
// loopback host with the right port and then show the secret by cookie or header; a change further
// needs the header or a form token derived from the secret. The remaining tests cover where the
// secret comes from, how the command line is read and which addresses are listened on. The guard
// tests share this fixed 64-character secret, while the file tests make or write their own in
// temporary folders.
const std::string secret(64, 'a');

TEST(RequestGuard, OnlyLoopbackNamesOfOurPort)
{
    const std::pair<const char*, bool> rows[] = {
        {"127.0.0.1:8180", true},
        {"[::1]:8180", true},
        {"localhost:8180", true},
        {"127.0.0.1:8181", false},
        {"127.0.0.1", false},  // port 80
        {"127.0.0.1:", false},
        {"127.0.0.1:8180x", false},
        {"[::1]", false},
        {"[::1]8180", false},
        {"::1:8180", false},
        {"evil.example:8180", false},
        {"127.0.0.1.evil.example:8180", false},
        {"localhost.:8180", false},
        {"LOCALHOST:8180x", false},
        {"", false},
    };
    for (const auto& [host, fits] : rows)
        EXPECT_EQ(host_is_loopback(host, 8180), fits) << host;
    EXPECT_TRUE(host_is_loopback("localhost", 80));
}

TEST(RequestGuard, TheSecretInTheCookieOrTheHeader)
{
    struct Row {
        const char* name;
        std::optional<std::string> host, cookie, header;
        Admission admission;
    };
    // ForeignHostFirst carries the right secret twice and still gets foreign_host: the host is
    // judged before the secret. A request with no host at all counts as foreign too.
    const Row rows[] = {
        {"Cookie", "127.0.0.1:8180", secret, std::nullopt, Admission::admitted},
        {"Header", "localhost:8180", std::nullopt, secret, Admission::admitted},
        {"Nothing", "127.0.0.1:8180", std::nullopt, std::nullopt, Admission::no_secret},
        {"WrongCookie", "127.0.0.1:8180", std::string(64, 'b'), std::nullopt, Admission::no_secret},
        {"ShortHeader", "127.0.0.1:8180", std::nullopt, secret.substr(1), Admission::no_secret},
        {"ForeignHostFirst", "evil.example:8180", secret, secret, Admission::foreign_host},
        {"NoHost", std::nullopt, secret, std::nullopt, Admission::foreign_host},
    };
    for (const Row& row : rows) {
        HttpRequest request;
        request.host = row.host;
        request.cookie = row.cookie;
        request.token_header = row.header;
        EXPECT_EQ(admit(request, secret, 8180), row.admission) << row.name;
    }
}

TEST(RequestGuard, AChangeNeedsTheHeaderOrTheFormToken)
{
    // The token is a fixed function of the secret: the same secret gives the same token again and
    // another secret gives another, so the token needs no storage of its own.
    const std::string token = form_token(secret);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(token, secret);
    EXPECT_EQ(token, form_token(secret));
    EXPECT_NE(token, form_token(std::string(64, 'b')));

    HttpRequest by_cookie;
    by_cookie.cookie = secret;
    FormFields with_token = {{"token", token}};
    FormFields with_secret = {{"token", secret}};
    FormFields without = {{"as", "spam"}};
    // A browser attaches the cookie to a request by itself, so the cookie alone does not prove
    // that the form came from our page; the token in the fields does. Null stands for a request
    // without form fields.
    EXPECT_TRUE(may_change(by_cookie, &with_token, secret, token));
    EXPECT_FALSE(may_change(by_cookie, &without, secret, token));
    EXPECT_FALSE(may_change(by_cookie, &with_secret, secret, token));
    EXPECT_FALSE(may_change(by_cookie, nullptr, secret, token));
    HttpRequest by_header;
    by_header.token_header = secret;
    // A plain form on another site cannot set a header of its own, so the header is enough with or
    // without form fields.
    EXPECT_TRUE(may_change(by_header, nullptr, secret, token));
    EXPECT_TRUE(may_change(by_header, &without, secret, token));
}

TEST(RequestGuard, EveryAnswerCarriesAStrictPolicy)
{
    HttpResponse response;
    add_safety_headers(&response);
    std::map<std::string, std::string> headers(response.headers.begin(), response.headers.end());
    const std::string policy = headers["Content-Security-Policy"];
    for (const char* part : {"default-src 'none'", "style-src 'self'", "form-action 'self'",
                             "frame-ancestors 'none'", "base-uri 'none'"})
        EXPECT_NE(policy.find(part), std::string::npos) << part;
    // With no script-src, the browser falls back to default-src 'none' for scripts, so they stay
    // barred.
    EXPECT_EQ(policy.find("script-src"), std::string::npos);
    EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(headers["Referrer-Policy"], "no-referrer");
}

TEST(ReviewSecret, MadeOnceForTheUserAloneAndReadAgain)
{
    TempDir home;
    std::string first, again, why;
    ASSERT_TRUE(load_or_make_secret(home.path(), &first, &why)) << why;
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat((home / "review-secret").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(load_or_make_secret(home.path(), &again, &why)) << why;
    EXPECT_EQ(again, first);

    TempDir other;
    std::string different;
    ASSERT_TRUE(load_or_make_secret(other.path(), &different, &why));
    EXPECT_NE(different, first);

    EXPECT_TRUE(same_secret(first, first));
    // The letter x is no hex digit, so this differs from the secret in its last character whatever
    // was drawn.
    EXPECT_FALSE(same_secret(first.substr(0, 63) + "x", first));
    // Two empty strings do not match, so a secret that was left empty cannot be met by an empty
    // cookie.
    EXPECT_FALSE(same_secret("", ""));
}

TEST(ReviewSecret, AFileThatIsNoSecretOfOursIsRefused)
{
    struct Row {
        const char* name;
        std::string content;
        mode_t mode;
        const char* reason;
    };
    // Each row breaks one rule: the first has good content under mode 0644, the others a good mode
    // but content that is not 64 hex digits.
    const Row rows[] = {
        {"ReadableByOthers", std::string(64, 'c') + "\n", 0644, "may be read by others"},
        {"NotHex", std::string(64, 'z') + "\n", 0600, "holds no secret"},
        {"Short", "abc\n", 0600, "holds no secret"},
    };
    for (const Row& row : rows) {
        TempDir home;
        write_file(home / "review-secret", row.content);
        // The mode is set after writing because chmod, unlike file creation, is not narrowed by
        // the umask.
        chmod((home / "review-secret").c_str(), row.mode);
        std::string got, why;
        EXPECT_FALSE(load_or_make_secret(home.path(), &got, &why)) << row.name;
        EXPECT_NE(why.find(row.reason), std::string::npos) << row.name << ": " << why;
    }
}

TEST(ReviewOptions, TheCommandLine)
{
    struct Row {
        std::vector<std::string_view> args;
        bool taken;
        int port;
        bool show_url, url_only;
        std::optional<std::string> home;
        const char* why;
    };
    // Ports run from 1 to 65535, so 0 and 65536 lie just outside, and trailing text as in 80x is
    // refused. A refused row is checked for its reason only; its port and flags are fillers.
    const Row rows[] = {
        {{}, true, 8180, true, false, std::nullopt, ""},
        {{"--port", "9000", "--home", "/h"}, true, 9000, true, false, "/h", ""},
        {{"--port=1", "--home=rel"}, true, 1, true, false, "rel", ""},
        {{"--no-url"}, true, 8180, false, false, std::nullopt, ""},
        {{"--url"}, true, 8180, true, true, std::nullopt, ""},
        {{"--port", "0"}, false, 0, false, false, std::nullopt, "--port needs a port number"},
        {{"--port", "65536"}, false, 0, false, false, std::nullopt, "--port needs"},
        {{"--port", "80x"}, false, 0, false, false, std::nullopt, "--port needs"},
        {{"--port"}, false, 0, false, false, std::nullopt, "--port needs a value"},
        {{"--home="}, false, 0, false, false, std::nullopt, "--home needs a folder"},
        {{"--url", "--no-url"}, false, 0, false, false, std::nullopt, "contradict"},
        {{"--colour"}, false, 0, false, false, std::nullopt, "unknown option --colour"},
        {{"--no-url=1"}, false, 0, false, false, std::nullopt, "unknown option --no-url"},
        {{"spam"}, false, 0, false, false, std::nullopt, "unexpected argument spam"},
    };
    for (const Row& row : rows) {
        std::string why;
        auto options = parse_review_options(row.args, &why);
        ASSERT_EQ(options.has_value(), row.taken) << why;
        if (!options) {
            EXPECT_NE(why.find(row.why), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(options->port, row.port);
        EXPECT_EQ(options->show_url, row.show_url);
        EXPECT_EQ(options->url_only, row.url_only);
        EXPECT_EQ(options->home, row.home);
    }
}

TEST(LoopbackListeners, BothLoopbacksAndATakenPortSaidSo)
{
    // A port of our own choosing, free a moment ago.
    UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then writes
    // the chosen port back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ASSERT_EQ(listen(probe.get(), 1), 0);

    std::string why;
    EXPECT_TRUE(listen_on_loopback(port, &why).empty());
    EXPECT_EQ(why,
              "port " + std::to_string(port)
                  + " on 127.0.0.1 is taken (another program listens there): choose another "
                    "with --port");
    // The port has to be released first, or the next call would be refused for the same reason.
    probe.reset();

    auto listeners = listen_on_loopback(port, &why);
    ASSERT_FALSE(listeners.empty()) << why;
    // Each listener must be bound to the loopback address of its own family, not to all
    // interfaces; sockaddr_storage has room for either kind.
    for (const UniqueFd& listener : listeners) {
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &size);
        if (bound.ss_family == AF_INET) {
            EXPECT_EQ(reinterpret_cast<sockaddr_in&>(bound).sin_addr.s_addr,
                      htonl(INADDR_LOOPBACK));
        } else {
            EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6&>(bound).sin6_addr));
        }
    }

    // A connection of our own user is ours.
    UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    UniqueFd accepted;
    ASSERT_TRUE(wait_until(
        [&] {
            accepted.reset(accept4(listeners.front().get(), nullptr, nullptr, SOCK_CLOEXEC));
            return static_cast<bool>(accepted);
        },
        std::chrono::seconds(5)));
    EXPECT_TRUE(connection_is_own_user(accepted.get()));
}

}  // namespace
}  // namespace vandrel::test
