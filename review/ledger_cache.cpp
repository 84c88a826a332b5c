#include "review/review_context.hpp"

#include <sys/stat.h>

namespace vandrel {

const Ledger& LedgerCache::lessons()
{
    struct stat info {};
    if (stat(path_.c_str(), &info) != 0) {
        ledger_ = Ledger();
        read_ = false;
        return ledger_;
    }
    const bool same = read_ && info.st_ino == inode_ && info.st_size == size_
        && info.st_mtim.tv_sec == changed_.tv_sec && info.st_mtim.tv_nsec == changed_.tv_nsec;
    if (!same) {
        // One that cannot be read now is read again at the next request.
        ledger_ = Ledger();
        read_ = read_ledger(path_, &ledger_);
        inode_ = info.st_ino;
        size_ = info.st_size;
        changed_ = info.st_mtim;
    }
    return ledger_;
}

}  // namespace vandrel
