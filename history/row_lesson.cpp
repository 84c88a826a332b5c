#include "history/row_lesson.hpp"

#include <sys/stat.h>

namespace vandrel {

namespace {

bool is_plain_name(std::string_view name)
{
    if (name.empty() || name.front() == '.' || name.front() == '-')
        return false;
    for (char c : name) {
        bool fits = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
            || c == '.' || c == '_' || c == '-';
        if (!fits)
            return false;
    }
    return true;
}

bool is_there(const std::string& home, const std::string& path)
{
    struct stat info {};
    std::string full = home;
    if (full.empty() || full.back() != '/')
        full += '/';
    full += path;
    return stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string_view file_name(std::string_view path)
{
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

bool is_copy_path(std::string_view path)
{
    constexpr std::string_view top = "Messages/";
    if (!path.starts_with(top))
        return false;
    path.remove_prefix(top.size());
    for (std::string_view folder : {"SPAM/", "NONSPAM/", "UNSURE/"}) {
        if (path.starts_with(folder)) {
            path.remove_prefix(folder.size());
            break;
        }
    }
    return is_plain_name(path);
}

RowLesson row_lesson(const MessageRow& row, const Lessons& lessons, const std::string& home)
{
    RowLesson view;
    std::optional<std::string> filed = row.copy;
    if (auto found = lessons.find(row.id); found != lessons.end()) {
        view.taught = found->second.kind;
        const std::string* chosen = nullptr;
        for (const std::string& copy : found->second.copies) {
            if (!is_copy_path(copy) || !is_there(home, copy))
                continue;
            if (!chosen || (filed && file_name(copy) == file_name(*filed)))
                chosen = &copy;
        }
        if (chosen) {
            view.copy = *chosen;
            return view;
        }
    }
    if (filed && is_copy_path(*filed) && is_there(home, *filed))
        view.copy = filed;
    return view;
}

}  // namespace vandrel
