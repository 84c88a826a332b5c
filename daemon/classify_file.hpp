// One classification exchange in two halves, so that a classifier may hold
// the next message while the daemon files and answers the last: the
// message is handed to the classifier, and once its answer is in
// (answer_reading.hpp) the verdict is settled: a copy filed by category,
// the verdict logged, the result file kept for the client.
#pragma once

#include "common/category.hpp"
#include "daemon/answer_reading.hpp"
#include "daemon/exchange.hpp"

namespace vandrel {

// Writes the message path of `exchange` and CR LF to the classifier's input
// `to_classifier`, and makes the copy to be filed while the classifier
// works (unless an earlier hand-over made it); the history, when there is
// one, learns the message's digest and header from the same reading. A
// message path that is empty or holds a CR or LF is refused (false) before
// the classifier sees it: it would read two paths and answer twice.
bool hand_message(int to_classifier, Exchange* exchange);

// The category of a complete answer: the verdict found in it (ERROR
// without one, or when the message's size was unknown, the output was
// empty or longer than is kept), with the copy filed in the verdict's
// folder (not when the history holds a copy of the message already) and
// the verdict logged; the sighting is settled for the server to write
// after its reply. The result file is closed; when it was written whole,
// exchange->result_written names it, else it is removed and the answer is
// ERROR.
Category settle_answer(Exchange* exchange, AnswerReading* answer, const CollectLimits& limits);

}  // namespace vandrel
