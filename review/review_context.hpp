// What the review page's handlers share: the home, its secret, its
// history, its lessons and the classifier that teaches and explains. Used
// from the one thread that serves requests.
#pragma once

#include "common/training_ledger.hpp"
#include "history/history_db.hpp"

#include <ctime>
#include <string>
#include <sys/types.h>

namespace vandrel {

// The ledger's lessons, read again only when the file has changed.
class LedgerCache {
public:
    explicit LedgerCache(std::string path) : path_(std::move(path)) {}
    const Ledger& lessons();

private:
    std::string path_;
    Ledger ledger_;
    bool read_ = false;
    ino_t inode_ = 0;
    off_t size_ = -1;
    timespec changed_{};
};

struct ReviewContext {
    std::string home;  // a full path without a trailing '/'
    int port = 0;
    std::string secret;
    std::string form_token;
    sqlite3* db = nullptr;
    LedgerCache ledger{""};
    std::string bogofilter;  // the real bogofilter on PATH; empty when none
};

}  // namespace vandrel
