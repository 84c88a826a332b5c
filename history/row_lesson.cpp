/*
 * Joins a history row with the ledger's lesson for the same id and checks on disk which copy still
 * exists. Nothing is cached, so each call shows the files as they are at that moment.
 */
#include "history/row_lesson.hpp"

#include <string_view>
#include <sys/stat.h>

namespace vandrel {

namespace {

std::string below(const std::string& home, std::string_view name)
{
    std::string full = home;
    if (full.empty() || full.back() != '/')
        full += '/';
    full += name;
    return full;
}

bool is_there(const std::string& home, const std::string& name)
{
    struct stat info {};
    // A failed stat, for whatever reason, counts as no file, and so does a folder.
    return stat(below(home, name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string_view file_name(std::string_view path)
{
    // Without a '/', rfind gives npos, which wraps to 0 when 1 is added, so the whole path is the
    // name.
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::string ledger_path_in(const std::string& home)
{
    return below(home, "Bogofilter/") + std::string(ledger_file_name);
}

RowLesson row_lesson(const MessageRow& row, const Ledger& ledger, const std::string& home)
{
    RowLesson view;
    const std::optional<std::string>& filed = row.copy;
    if (const Lesson* lesson = ledger.find(row.id)) {
        view.taught = std::string(kind_word(lesson->kind));
        const std::string* chosen = nullptr;
        for (const std::string& copy : lesson->copies) {
            if (!is_copy_name(copy) || !is_there(home, copy))
                continue;
            // The first copy found is kept until one with the filed name turns up: for a message
            // filed as a/m1 and taught copies b/m2 and c/m1, c/m1 is chosen.
            if (!chosen || (filed && file_name(copy) == file_name(*filed)))
                chosen = &copy;
        }
        if (chosen) {
            view.copy = *chosen;
            return view;
        }
    }
    // Also reached when a lesson exists but none of its copies is there; the row then keeps its
    // taught kind.
    if (filed && is_copy_name(*filed) && is_there(home, *filed))
        view.copy = filed;
    return view;
}

}  // namespace vandrel
