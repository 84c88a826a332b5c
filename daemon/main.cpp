// kessad: the classification daemon. Finds its home folder from its program
// name, opens its log, makes its folders, starts the classifier and its
// service threads, serves the channel until QUIT, then stops the
// classifiers.
#include "common/channel.hpp"
#include "common/openssl_lifetime.hpp"
#include "daemon/classifier_pool.hpp"
#include "daemon/daemon_settings.hpp"
#include "daemon/folders.hpp"
#include "daemon/history_record.hpp"
#include "daemon/home_lock.hpp"
#include "daemon/log.hpp"
#include "daemon/pipe_server.hpp"
#include "daemon/retention.hpp"
#include "platform/exit_once.hpp"
#include "platform/seqpacket.hpp"
#include "platform/signals.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vandrel;

namespace {

// The server writes the history: SQLite and GMime want more stack than the
// daemon's other threads.
constexpr std::size_t pipe_server_stack = std::max<std::size_t>(512 * 1024, thread_stack);

// How long a daemon waits for another that holds the home without serving
// it yet (starting, or ending) before it leaves.
constexpr int home_claim_ms = 10000;

bool exists(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0;
}

// Makes `dir` (0700) when missing; a failure is logged. True when the
// folder is there afterwards.
bool make_folder(const char* program, const char* dir)
{
    if (exists(dir))
        return true;
    if (mkdir(dir, 0700) == 0)
        return true;
    log_printf("%s - mkdir(%s) failed - errno=%d", program, dir, errno);
    return false;
}

// A standard stream we were started without is opened on /dev/null, so
// that none of our own files takes its number: the end of each classifier
// is reported on standard output.
void open_missing_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        UniqueFd null(open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
        if (null.get() == fd)
            (void)null.release();  // it took the missing number itself
        else if (null)
            dup2(null.get(), fd);
    }
}

// Descriptors inherited from whoever started us are not ours to hand on:
// the classifier, and what it starts, must hold only its three pipes.
void keep_inherited_descriptors_from_children()
{
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels without close_range: one descriptor at a time.
    long open_max = sysconf(_SC_OPEN_MAX);
    int last = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    for (int fd = 3; fd < last; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Answered before anything is made: the daemon takes any folder it is
    // started from as its home.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kessad version %s\n", VANDREL_VERSION);
            return 0;
        }
    }
    // The server takes digests to the last: exit() must not free OpenSSL
    // under it. Before any thread, and any other use of OpenSSL.
    keep_openssl_to_the_end();
    open_missing_standard_streams();
    keep_inherited_descriptors_from_children();
    const char* program = argc > 0 && argv[0] ? argv[0] : "kessad";

    char cwd[path_buffer];
    if (!getcwd(cwd, sizeof cwd) || !folders_from_program(program, cwd, &daemon_folders)) {
        // No folder to log into: a path that does not fit is refused before
        // anything is made.
        std::fprintf(stderr, "%s - home folder path too long\n", program);
        return 0;
    }

    // A log that cannot be opened is not reported: there is nowhere to.
    // An existing one is appended to and never truncated.
    (void)log_open(daemon_folders.log_path);
    std::atexit(log_close);

    // Every setting of the environment, read once, here; a bad one is said
    // and its default kept.
    std::vector<std::string> troubles;
    const DaemonSettings settings =
        read_daemon_settings([](const char* name) { return std::getenv(name); }, &troubles);
    for (const std::string& trouble : troubles)
        log_printf("%s - %s", program, trouble.c_str());
    server_idle_ms = settings.idle_ms;

    if (make_folder(program, daemon_folders.messages_dir)) {
        make_folder(program, daemon_folders.spam_dir);
        make_folder(program, daemon_folders.nonspam_dir);
        make_folder(program, daemon_folders.unsure_dir);
    }
    if (!exists(daemon_folders.program_path))
        log_printf("%s - unable to locate %s - errno=%d", program, daemon_folders.program_path,
                   errno);
    make_folder(program, daemon_folders.wordlist_dir);

    // The classifier always works in our own data folder, whatever the
    // environment we were started with said.
    setenv("BOGOFILTER_DIR", daemon_folders.wordlist_dir, 1);

    // Lives on main's stack until the process ends: exit() never unwinds it,
    // so the server and the classifiers' service threads may use it to the
    // last.
    ClassifierPool pool;
    pool.program_path = daemon_folders.program_path;
    pool.arguments = {pool.program_path, "-b3p", "-c", daemon_folders.config_path};
    pool.most = static_cast<std::size_t>(settings.classifiers);
    pool.limits = settings.collect;

    signals_block_exit();
    signals_ignore_pipe();
    if (int rc = signals_start_exit_waiter(); rc != 0) {
        // Without it the ending signals, now blocked, could never end us.
        log_printf("%s - unable to start the signal thread - rc=%d", program, rc);
        exit_once(0);
    }

    // One daemon per home, whatever environment each was started with: the
    // one that holds the home's lock. A second one (started by another
    // proxy of this home meanwhile) leaves before it starts a classifier,
    // as soon as the first serves the channel; one that finds the last
    // daemon ending takes over once it has gone. The lock lives on main's
    // stack, which exit() never unwinds: it is held until we end.
    UniqueFd home_lock;
    std::string why;
    const std::string channel = channel_path(daemon_folders.home_dir).value_or("");
    switch (claim_home(daemon_folders.home_dir, home_claim_ms, &home_lock, &why)) {
    case HomeClaim::ours:
        break;
    case HomeClaim::served_elsewhere:
        log_printf("%s - another kessad serves this home on %s - ending", program, channel.c_str());
        exit_once(0);
    case HomeClaim::held_elsewhere:
        log_printf("%s - another kessad holds this home and has not served %s for %d ms - ending",
                   program, channel.c_str(), home_claim_ms);
        exit_once(0);
    case HomeClaim::unlockable:
        // The channel alone keeps one daemon: of two that get here at once,
        // only one can serve it.
        log_printf("%s - unable to lock this home - %s", program, why.c_str());
        if (!channel.empty() && seqpacket_listener_alive(channel)) {
            log_printf("%s - another kessad serves this home on %s - ending", program,
                       channel.c_str());
            exit_once(0);
        }
        break;
    }

    // Until it has learnt, the classifier can judge nothing: say so once,
    // with what to do, rather than only one ERROR per message.
    if (!exists((std::string(daemon_folders.wordlist_dir) + "/wordlist.db").c_str()))
        log_printf("No word lists in %s yet: every message is an ERROR until vandrel-train has "
                   "taught the classifier (vandrel-train spam FOLDER, vandrel-train ham FOLDER)",
                   daemon_folders.wordlist_dir);

    if (!pool_start(&pool))
        exit_once(0);

    retention_start(program, settings.keep_days);

    // Like the classifier's record, on main's stack to the end.
    DaemonHistory history;
    (void)history_start(daemon_folders.home_dir, &history);

    pthread_t server;
    if (thread_start(pipe_server, &pool, false, &server, pipe_server_stack) == 0)
        pthread_join(server, nullptr);

    pool_stop(&pool);
    exit_once(0);
}
