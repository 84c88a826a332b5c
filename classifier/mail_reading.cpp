/*
 * Turns a path given by the user into messages to learn from. A folder is first expanded into a
 * sorted list of files, while a single file is a list of one; each file is then read whole and,
 * when it is an mbox, split into its messages. Every candidate passes the mail check before it
 * joins the output. Failures and refusals go to the report and do not stop the files that follow.
 */
#include "classifier/mail_reading.hpp"

#include "classifier/mail_check.hpp"
#include "classifier/mbox.hpp"
#include "classifier/shown_name.hpp"
#include "platform/read_all.hpp"
#include "platform/unique_dir.hpp"
#include "platform/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace vandrel {

namespace {

bool is_folder(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_regular(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_maildir(const std::string& path)
{
    return is_folder(path + "/cur") && is_folder(path + "/new");
}

// The names in a folder without "." and "..", sorted because readdir promises no order. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> sorted_names(const std::string& folder)
{
    std::vector<std::string> names;
    UniqueDir listing(opendir(folder.c_str()));
    if (!listing)
        return names;
    while (const dirent* entry = readdir(listing.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Collects files depth first, so a folder's files stand where the folder's own name sorts. A
// Maildir found at any depth is read by the Maildir rule, and nothing else in it is visited.
void add_files(const std::string& folder, std::vector<std::string>* files)
{
    if (is_maildir(folder)) {
        for (const char* sub : {"/cur", "/new"}) {
            const std::string part = folder + sub;
            for (const std::string& name : sorted_names(part)) {
                const std::string entry = part + "/" + name;
                if (name.front() != '.' && is_regular(entry))
                    files->push_back(entry);
            }
        }
        return;
    }
    for (const std::string& name : sorted_names(folder)) {
        if (name.front() == '.' || name == "tmp")
            continue;
        const std::string entry = folder + "/" + name;
        // lstat keeps the walk from entering folders through symbolic links, which could lead it
        // round in a circle. A link to a regular file is still taken, since is_regular follows it.
        struct stat link {};
        if (lstat(entry.c_str(), &link) == 0 && S_ISDIR(link.st_mode))
            add_files(entry, files);
        else if (is_regular(entry))
            files->push_back(entry);
    }
}

// The whole of a regular file; nullopt, with *problem set, otherwise.
std::optional<std::string> read_file(const std::string& path, std::string* problem)
{
    // O_NONBLOCK: a FIFO put in the file's place must not hold us up.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The open descriptor is asked, not the path, so the type and size belong to the very file
    // that is read below.
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0) {
        *problem = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        *problem = "not a regular file";
        return std::nullopt;
    }
    std::string data(static_cast<std::size_t>(info.st_size), '\0');
    // When the file has shrunk since fstat, this cuts off the zero bytes that were never filled.
    data.resize(read_all(fd.get(), data));
    // A file that grows while it is read is read to its end.
    char more[65536];
    ssize_t n = 0;
    while ((n = read_some(fd.get(), more, sizeof more)) > 0)
        data.append(more, static_cast<std::size_t>(n));
    if (n < 0) {
        *problem = std::strerror(errno);
        return std::nullopt;
    }
    return data;
}

// Takes one message, or refuses it when it is no mail message.
bool take(std::string label, std::string data, std::string path, std::vector<GivenMessage>* out,
          TeachReport* report)
{
    // The label is used for the report here and moved away only below, once the data has passed.
    if (std::optional<std::string> problem = not_mail_because(data)) {
        report->refuse(shown(label) + ": refused, not a mail message: " + *problem);
        return false;
    }
    out->push_back({std::move(label), std::move(data), std::move(path)});
    return true;
}

}  // namespace

std::vector<std::string> files_in(const std::string& folder)
{
    std::vector<std::string> files;
    add_files(folder, &files);
    return files;
}

void read_messages(const std::string& given, std::vector<GivenMessage>* out, TeachReport* report)
{
    const bool folder = is_folder(given);
    const std::vector<std::string> paths = folder ? files_in(given) : std::vector{given};
    std::size_t taken = 0;
    for (const std::string& path : paths) {
        std::string problem;
        std::optional<std::string> data = read_file(path, &problem);
        if (!data) {
            report->fail(shown(path) + ": " + problem);
            continue;
        }
        if (!is_mbox(*data)) {
            // The path goes along as the file that holds this message whole. Messages out of an
            // mbox get an empty one, as their file holds more than the message.
            taken += take(path, std::move(*data), path, out, report) ? 1 : 0;
            continue;
        }
        std::vector<std::string> parts = mbox_messages(*data);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // The number is the place in the mbox, counted from 1, and refused messages keep
            // theirs: when the second of three is refused, the next is still "message 3 of 3".
            std::string label = path + " (message " + std::to_string(i + 1) + " of "
                + std::to_string(parts.size()) + ")";
            taken += take(std::move(label), std::move(parts[i]), {}, out, report) ? 1 : 0;
        }
    }
    // A folder whose files were all refused gets this line besides theirs. A single file needs
    // none, since its own line already tells what went wrong.
    if (folder && taken == 0)
        report->fail(shown(given) + ": no mail message in this folder");
}

}  // namespace vandrel
