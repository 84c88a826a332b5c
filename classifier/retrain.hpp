// Retraining a home: its word lists built anew from the lessons of its
// ledger and the messages the store keeps for them, with the home's
// bogofilter.cf as it is now. Only lessons are learnt, never copies the
// filter sorted by itself.
#pragma once

#include "classifier/teach_report.hpp"
#include "classifier/training_session.hpp"

namespace vandrel {

struct RetrainCounts {
    int relearnt = 0;
    int ham = 0;
    int spam = 0;
    int missing = 0;  // lessons whose message is nowhere to be had
};

// Builds the new word lists beside the old ones and then puts them in
// their place, while no classifier reads them (bogofilter's own lock).
// A lesson whose message is missing leaves the word lists as they are,
// unless `forget_missing`: they are built without it then, and the ledger
// forgets it. True when the word lists were replaced.
bool retrain(TrainingSession* session, bool forget_missing, RetrainCounts* counts,
             TeachReport* report);

}  // namespace vandrel
