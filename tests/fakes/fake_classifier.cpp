// fake_classifier: a stand-in for the outside classifier, installed as
// <home>/bogofilter next to kessad in tests. It follows the classifier
// contract: it reads one message path per line (CR LF or LF) on standard
// input, first answers with exactly the path's length plus 1 bytes (the
// path and a line feed, unless told to announce a length) in one write,
// then writes the message with the line
// "X-Bogosity: <value>, tests=fake" added at the end of its header block
// (before the first empty line, after a CR LF). It ends at the end of its
// input (exit code 0 unless told otherwise) and on SIGINT.
//
// What it does for each message is read, for every path, from the control
// file fake_classifier.conf in the folder of the running program (missing
// file: defaults). One control per line:
//   verdict=VALUE         the header's value (default: the message's own
//                         "X-Fake-Verdict: VALUE" header if it has one, else
//                         "No")
//   (a message's own "X-Fake-Delay-Ms: N" header makes the answer to it
//   start N ms late)
//   exit=N                exit code at the end of input, or on die
//   die                   on reading a path, answer nothing and exit at once
//   die_signal=N          on reading a path, end by signal N (e.g. 11)
//   output_len=N          the output after the first answer is exactly N
//                         bytes: the tagged message cut, or padded with 'x'
//   announce              the first answer announces the output's length,
//                         as the bridge's does (when the path leaves room)
//   announce_len=N        the first answer announces N, whatever follows
//   no_marker             add no header
//   nul_before_header     the output begins with a zero byte
//   marker_first_line     the header becomes the output's very first line
//   no_blank_after_colon  write "X-Bogosity:VALUE" (no blank)
//   silent                answer nothing at all for this path
//   trickle_ms=N          write the output in pieces, N ms apart
//   trickle_bytes=N       size of those pieces (default 64)
//   stderr=TEXT           write TEXT and a line feed to standard error
//   record=PATH           append "args: ARGV..." and "BOGOFILTER_DIR=..."
//                         lines to PATH when the program starts
//   stubborn              from this path on, ignore SIGINT; and if still
//                         set at the end of input, do not end (only SIGKILL
//                         ends it then)
//   overlap_log=PATH      append "PATH waiting" or "PATH alone" to PATH just
//                         before the last write of each answer: whether the
//                         next path was already there to be read
// Unknown lines are ignored.
#include "common/first_answer.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

struct Controls {
    std::string verdict;
    int exit_code = 0;
    bool die = false;
    int die_signal = 0;
    long long output_len = -1;
    bool announce = false;
    long long announce_len = -1;
    bool no_marker = false;
    bool nul_before_header = false;
    bool marker_first_line = false;
    bool no_blank_after_colon = false;
    bool silent = false;
    int trickle_ms = 0;
    std::size_t trickle_bytes = 64;
    std::string stderr_text;
    std::string record;
    bool stubborn = false;
    std::string overlap_log;
};

std::string own_folder()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return ".";
    std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

long long number(const std::string& text, long long fallback)
{
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    return end != text.c_str() ? value : fallback;
}

Controls read_controls(const std::string& folder)
{
    Controls c;
    std::ifstream in(folder + "/fake_classifier.conf");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto eq = line.find('=');
        std::string key = line.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (key == "verdict")
            c.verdict = value;
        else if (key == "exit")
            c.exit_code = static_cast<int>(number(value, 0));
        else if (key == "die")
            c.die = true;
        else if (key == "die_signal")
            c.die_signal = static_cast<int>(number(value, 0));
        else if (key == "output_len")
            c.output_len = number(value, -1);
        else if (key == "announce")
            c.announce = true;
        else if (key == "announce_len")
            c.announce_len = number(value, -1);
        else if (key == "no_marker")
            c.no_marker = true;
        else if (key == "nul_before_header")
            c.nul_before_header = true;
        else if (key == "marker_first_line")
            c.marker_first_line = true;
        else if (key == "no_blank_after_colon")
            c.no_blank_after_colon = true;
        else if (key == "silent")
            c.silent = true;
        else if (key == "trickle_ms")
            c.trickle_ms = static_cast<int>(number(value, 0));
        else if (key == "trickle_bytes")
            c.trickle_bytes =
                static_cast<std::size_t>(number(value, 64) > 0 ? number(value, 64) : 64);
        else if (key == "stderr")
            c.stderr_text = value;
        else if (key == "record")
            c.record = value;
        else if (key == "stubborn")
            c.stubborn = true;
        else if (key == "overlap_log")
            c.overlap_log = value;
    }
    return c;
}

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The file's bytes; empty for anything but a regular file, which a read
// could block on.
std::string read_message(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The value of the message's own header `name` ("X-Fake-Verdict: "), if it
// has one.
std::string own_header(const std::string& message, const std::string& name)
{
    std::size_t at =
        message.rfind("\r\n\r\n") == std::string::npos ? message.size() : message.find("\r\n\r\n");
    std::string header = "\r\n" + message.substr(0, at);
    std::size_t found = header.find("\r\n" + name);
    if (found == std::string::npos)
        return "";
    std::size_t start = found + 2 + name.size();
    std::size_t end = header.find("\r\n", start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string tagged(const std::string& message, const Controls& c)
{
    std::string value = !c.verdict.empty() ? c.verdict : own_header(message, "X-Fake-Verdict: ");
    if (value.empty())
        value = "No";
    std::string header = std::string(c.no_blank_after_colon ? "X-Bogosity:" : "X-Bogosity: ")
        + value + ", tests=fake";
    std::string out;
    if (c.no_marker) {
        out = message;
    } else if (c.marker_first_line) {
        out = header + "\r\n" + message;
    } else {
        std::size_t end = message.find("\r\n\r\n");
        if (end != std::string::npos)
            out = message.substr(0, end) + "\r\n" + header + message.substr(end);
        else if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0)
            out = message + header + "\r\n";
        else
            out = message + "\r\n" + header + "\r\n";
    }
    if (c.nul_before_header)
        out.insert(out.begin(), '\0');
    if (c.output_len >= 0) {
        auto len = static_cast<std::size_t>(c.output_len);
        if (out.size() > len)
            out.resize(len);
        else
            out.append(len - out.size(), 'x');
    }
    return out;
}

// Before the last write of an answer its reader cannot have the whole
// answer yet: a daemon that serves one message at a time has not sent the
// next path.
void note_overlap(const Controls& c, const std::string& path, const std::string& pending)
{
    if (c.overlap_log.empty())
        return;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    bool waiting = !pending.empty() || (poll(&in, 1, 0) > 0 && (in.revents & POLLIN) != 0);
    std::ofstream out(c.overlap_log, std::ios::app);
    out << path << (waiting ? " waiting" : " alone") << "\n";
}

void record_start(const Controls& c, int argc, char** argv)
{
    if (c.record.empty())
        return;
    std::ofstream out(c.record, std::ios::app);
    out << "args:";
    for (int i = 0; i < argc; ++i)
        out << ' ' << argv[i];
    const char* dir = std::getenv("BOGOFILTER_DIR");
    out << "\nBOGOFILTER_DIR=" << (dir ? dir : "(unset)") << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_DFL);
    const std::string folder = own_folder();
    record_start(read_controls(folder), argc, argv);

    std::string pending;
    char buffer[4096];
    for (;;) {
        std::size_t eol = pending.find('\n');
        if (eol == std::string::npos) {
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                Controls c = read_controls(folder);
                while (c.stubborn)
                    pause();
                return c.exit_code;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        std::string path = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (!path.empty() && path.back() == '\r')
            path.pop_back();

        Controls c = read_controls(folder);
        if (c.stubborn)
            std::signal(SIGINT, SIG_IGN);
        if (!c.stderr_text.empty()) {
            std::string line = c.stderr_text + "\n";
            write_all(STDERR_FILENO, line.data(), line.size());
        }
        if (c.die_signal > 0) {
            std::signal(c.die_signal, SIG_DFL);
            raise(c.die_signal);
        }
        if (c.die)
            return c.exit_code;
        if (c.silent)
            continue;

        const std::string message = read_message(path);
        if (long long delay = number(own_header(message, "X-Fake-Delay-Ms: "), 0); delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::string out = tagged(message, c);
        std::string answer = path + "\n";
        if (c.announce || c.announce_len >= 0) {
            auto length = static_cast<std::uint64_t>(
                c.announce_len >= 0 ? c.announce_len : static_cast<long long>(out.size()));
            if (auto announcing = vandrel::announcing_first_answer(path.size(), length))
                answer = *announcing;
        }
        if (!write_all(STDOUT_FILENO, answer.data(), answer.size()))
            return 3;
        std::size_t step = c.trickle_ms > 0 ? c.trickle_bytes : out.size();
        for (std::size_t at = 0; at < out.size(); at += step) {
            if (at > 0 && c.trickle_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(c.trickle_ms));
            std::size_t len = out.size() - at < step ? out.size() - at : step;
            if (at + len == out.size())
                note_overlap(c, path, pending);
            if (!write_all(STDOUT_FILENO, out.data() + at, len))
                return 3;
        }
        if (out.empty())
            note_overlap(c, path, pending);
    }
}
