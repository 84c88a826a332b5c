// One teacher's hold on a home: the ledger's lock, taken for as long as
// the session lasts so that lessons are read, learnt and recorded by one
// teacher at a time, the ledger as read under it, and the store of the
// lessons' messages. The training command and the review page both teach
// through one.
#pragma once

#include "classifier/lesson_store.hpp"
#include "classifier/training_home.hpp"
#include "common/training_ledger.hpp"
#include "platform/file_lock.hpp"

#include <string>
#include <vector>

namespace vandrel {

class TrainingSession {
public:
    explicit TrainingSession(TrainingHome home);

    // Takes the lock and reads the ledger. False, with *problem set, when
    // either cannot be done.
    bool open(std::string* problem);

    const TrainingHome& home() const { return home_; }
    const Ledger& ledger() const { return ledger_; }
    const LessonStore& store() const { return store_; }
    LessonStore& store() { return store_; }
    const std::string& ledger_path() const { return ledger_path_; }

    // Appends `lines` to the ledger and applies them to what was read. False,
    // with errno set, when they could not be written.
    bool record(const std::vector<LedgerLine>& lines);

private:
    TrainingHome home_;
    std::string ledger_path_;
    FileLock lock_;
    Ledger ledger_;
    LessonStore store_;
};

}  // namespace vandrel
