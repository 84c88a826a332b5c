// What the review page's handlers share: the home, its secret, its
// history, its lessons and the programs that teach and explain. Used from
// the one thread that serves requests.
#pragma once

#include "history/history_db.hpp"
#include "history/ledger.hpp"

#include <ctime>
#include <string>
#include <sys/types.h>

namespace vandrel {

// The ledger's lessons, read again only when the file has changed.
class LedgerCache {
public:
    explicit LedgerCache(std::string path) : path_(std::move(path)) {}
    const Lessons& lessons();

private:
    std::string path_;
    Lessons lessons_;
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
    std::string train_program;  // the vandrel-train beside us; empty when none
    std::string bogofilter;     // the real bogofilter on PATH; empty when none
};

}  // namespace vandrel
