// Filing a copy of a message file in a category folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vandrel {

// Copies the regular file `source` into `folder` under the last component of
// its path, made 0600. A name that is taken is never replaced: the copy
// gets the next free one, "-1", "-2", ... put before the extension
// (00100001-1.msg), and the log says so. The copy is written under a
// temporary name and only then given its name, so no reader sees half of
// it. Returns false, leaving the folder as it was and logging which file
// and which error, on any failure; on success *filed_as, when given,
// receives the copy's path.
bool file_into_folder(const char* source, const char* folder, std::string* filed_as = nullptr);

// Sees each piece of a file as it is copied.
using PieceObserver = std::function<void(std::string_view)>;
// Says, once every piece was seen (or not: its argument), whether a copy
// is to be made.
using CopyWanted = std::function<bool(bool saw_whole_file)>;

// A copy of a message file made before its verdict is known, while the
// classifier works, as a hidden file of a staging folder on the same file
// system as the category folders (the messages folder); filing it is then
// only a rename. Where the message file lies on that file system too and
// is the proxy's own (ours alone, one name), the copy is a second name for
// it, which costs no copying. A copy that is never filed is removed when
// this goes.
class PreparedCopy {
public:
    PreparedCopy() = default;
    PreparedCopy(PreparedCopy&& other) noexcept;
    PreparedCopy& operator=(PreparedCopy&& other) noexcept;
    PreparedCopy(const PreparedCopy&) = delete;
    PreparedCopy& operator=(const PreparedCopy&) = delete;
    ~PreparedCopy();

    // Copies `source` into `staging_folder` under a temporary name. With
    // `observe`, every byte of it goes there first, and `wanted` then says
    // whether a copy is to be made at all. When that fails, nothing is
    // logged: filing then copies the old way, and that says what went
    // wrong. Whether the copy was made whole: made(); whether `observe` saw
    // every byte: observed().
    static PreparedCopy make(const char* source, const char* staging_folder,
                             const PieceObserver& observe = nullptr,
                             const CopyWanted& wanted = nullptr);
    bool made() const { return !temp_.empty(); }
    bool observed() const { return observed_; }

    // The message file's size when it was looked at; -1 when it could not
    // be opened as a regular file.
    long long size() const { return size_; }

    // Files the copy in `folder` as file_into_folder does, with the same
    // names, log lines and result; only what takes no rename (another file
    // system, say) is copied anew.
    bool file_into(const char* folder, std::string* filed_as = nullptr);

    // Removes the copy unfiled (a copy of the message is filed already).
    void discard();

private:
    std::string source_;
    std::string temp_;  // the copy's temporary path; empty when none is held
    long long size_ = -1;
    bool observed_ = false;
};

}  // namespace vandrel
