#include "review/review_context.hpp"

#include <sys/stat.h>

namespace vandrel {

const Lessons& LedgerCache::lessons()
{
    struct stat info {};
    if (stat(path_.c_str(), &info) != 0) {
        lessons_.clear();
        read_ = false;
        return lessons_;
    }
    const bool same = read_ && info.st_ino == inode_ && info.st_size == size_
        && info.st_mtim.tv_sec == changed_.tv_sec && info.st_mtim.tv_nsec == changed_.tv_nsec;
    if (!same) {
        lessons_ = read_ledger(path_);
        read_ = true;
        inode_ = info.st_ino;
        size_ = info.st_size;
        changed_ = info.st_mtim;
    }
    return lessons_;
}

}  // namespace vandrel
