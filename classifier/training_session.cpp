/*
 * Holds the ledger in memory in step with its file. open must succeed before anything is read or
 * recorded, since it takes the lock first and reads the ledger only under it.
 */
#include "classifier/training_session.hpp"

#include "classifier/shown_name.hpp"

#include <cerrno>
#include <cstring>

namespace vandrel {

// home_ is declared first in the class and so initialised first; ledger_path_ and store_ are built
// from it, not from the moved-out parameter.
TrainingSession::TrainingSession(TrainingHome home)
    : home_(std::move(home)), ledger_path_(home_.wordlists + "/" + std::string(ledger_file_name)),
      store_(home_.wordlists)
{
}

bool TrainingSession::open(std::string* problem)
{
    const std::string lock = home_.wordlists + "/" + std::string(ledger_lock_name);
    if (!lock_.take(lock)) {
        *problem = "cannot lock " + shown(lock) + ": " + std::strerror(errno);
        return false;
    }
    if (!read_ledger(ledger_path_, &ledger_)) {
        *problem = "cannot read " + shown(ledger_path_) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool TrainingSession::record(const std::vector<LedgerLine>& lines)
{
    // The file comes first: when the write fails, the ledger in memory stays as it was.
    if (!append_to_ledger(ledger_path_, lines))
        return false;
    for (const LedgerLine& line : lines)
        ledger_.apply(line);
    return true;
}

}  // namespace vandrel
