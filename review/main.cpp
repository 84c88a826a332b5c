// vandrel-review: the review page of one home's verdict history, on
// loopback. Prints the page's address with the home's secret, then serves
// until it is told to end (Ctrl+C, SIGTERM).
#include "classifier/training_home.hpp"
#include "common/openssl_lifetime.hpp"
#include "history/copy_import.hpp"
#include "history/history_db.hpp"
#include "history/row_lesson.hpp"
#include "platform/signals.hpp"
#include "platform/thread.hpp"
#include "review/http_server.hpp"
#include "review/loopback_listeners.hpp"
#include "review/review_options.hpp"
#include "review/review_secret.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace vandrel;

namespace {

constexpr std::string_view about =
    "\nServes the verdict history of a Vandrel home on loopback (127.0.0.1 and ::1):\n"
    "every message the proxy saw, its verdict, and teaching with one click.\n"
    "  --home HOME  the home (as vandrel-train chooses it when not given)\n"
    "  --port PORT  the port to listen on (8180)\n"
    "  --no-url     print the address without its secret (--url prints it)\n"
    "  --url        print the page's address and end\n";

// The copies a home filed before its history began, recorded while the
// page is served.
struct Import {
    std::string home;
    std::atomic<bool> stop{false};
};

void import_entry(void* arg)
{
    auto* import = static_cast<Import*>(arg);
    HistoryDb store;
    std::string why;
    if (!open_history(import->home, &store, &why))
        return;
    (void)import_filed_copies(store.db.get(), import->home, &import->stop);
}

int fail(const std::string& why)
{
    std::fprintf(stderr, "vandrel-review: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string why;
    std::optional<ReviewOptions> options = parse_review_options(args, &why);
    if (!options) {
        std::fprintf(stderr, "vandrel-review: %s\n%.*s", why.c_str(),
                     static_cast<int>(review_usage.size()), review_usage.data());
        return 2;
    }
    if (options->help) {
        std::printf("%.*s%.*s", static_cast<int>(review_usage.size()), review_usage.data(),
                    static_cast<int>(about.size()), about.data());
        return 0;
    }
    if (options->version) {
        std::printf("vandrel-review version %s\n", VANDREL_VERSION);
        return 0;
    }

    // The import and the page's threads take digests, and a failed start
    // returns while the import runs: exit() must not free OpenSSL under
    // them. Before any thread, and any other use of OpenSSL.
    keep_openssl_to_the_end();

    // As vandrel-train chooses it, and makes it on first use.
    const std::string home = choose_home(options->home, own_folder());
    if (!is_home(home))
        return fail((home.empty() ? std::string("no home folder") : home)
                    + " is not a Vandrel home folder (no Bogofilter/bogofilter.cf in it)");
    ReviewContext context;
    context.home = home;
    context.port = options->port;
    if (!load_or_make_secret(home, &context.secret, &why))
        return fail(why);
    context.form_token = form_token(context.secret);
    const std::string address =
        "http://127.0.0.1:" + std::to_string(options->port) + "/login?token=" + context.secret;
    if (options->url_only) {
        std::printf("Review page: %s\n", address.c_str());
        return 0;
    }

    std::vector<UniqueFd> listeners = listen_on_loopback(options->port, &why);
    if (listeners.empty())
        return fail(why);
    HistoryDb store;
    if (!open_history(home, &store, &why))
        return fail("the history cannot be opened: " + why);
    if (!store.network.empty())
        std::fprintf(stderr,
                     "vandrel-review: the home lies on a network file system (%s): the history "
                     "keeps a rollback journal, and the page may wait for the daemon's writes\n",
                     store.network.c_str());
    context.db = store.db.get();
    context.ledger = LedgerCache(ledger_path_in(home));
    // The real classifier, never a home's bridge of the same name.
    context.bogofilter = real_bogofilter(home).value_or("");

    signals_ignore_pipe();
    signals_block_exit();
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGQUIT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    UniqueFd signals(signalfd(-1, &ending, SFD_CLOEXEC));
    if (!signals)
        return fail("cannot wait for signals");

    Import import;
    import.home = home;
    pthread_t importer{};
    bool importing = false;
    if (import_pending(context.db))
        importing = thread_start(import_entry, &import, false, &importer,
                                 std::max<std::size_t>(512 * 1024, thread_stack))
            == 0;

    HttpServer server;
    if (!server.start(&context, &why))
        return fail(why);
    if (options->show_url)
        std::printf("Review page: %s\n", address.c_str());
    else
        std::printf("Review page on http://127.0.0.1:%d/ (vandrel-review --url prints its "
                    "address)\n",
                    options->port);
    std::fflush(stdout);

    serve_until_signal(listeners, server, signals.get());
    server.stop();
    if (importing) {
        import.stop = true;
        pthread_join(importer, nullptr);
    }
    return 0;
}
