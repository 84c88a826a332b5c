// The teaching path: what the training command and the review page both
// use to teach a home that messages are spam or ham.
//
// A message given is one lesson however it is given: as the copy the
// daemon filed, as a mail client's copy of it (our verdict header taken
// out, the fields the bridge renamed named back), or as a copy a client
// changed further, which is known by its Message-ID and body (lesson_key).
// A lesson learnt before as the same kind is left alone; one learnt as the
// other kind is corrected, its old registration taken back. What is learnt
// is kept in the store of lessons, recorded in the ledger, and a filed
// copy outside the folder of its kind is moved there.
#pragma once

#include "classifier/given_message.hpp"
#include "classifier/teach_report.hpp"
#include "classifier/training_session.hpp"

#include <vector>

namespace vandrel {

// Teaches the home of `session` (open) that `messages` are of `kind`.
void teach(TrainingSession* session, LessonKind kind, const std::vector<GivenMessage>& messages,
           TeachReport* report);

}  // namespace vandrel
