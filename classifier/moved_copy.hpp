// Finding a filed copy by the name it had before a correction moved it to
// the folder of its kind.
#pragma once

#include "classifier/given_message.hpp"
#include "classifier/teach_report.hpp"
#include "classifier/training_session.hpp"

#include <optional>
#include <string>

namespace vandrel {

enum class MovedLookup {
    unknown,  // the ledger knows of no copy moved away from there
    found,    // *message holds it, from where it lies now or from the store
    gone,     // it was moved, but its message is nowhere now (the report says so)
};

// For a path that does not exist: the message of the copy a correction
// moved away from it, the report saying where it went.
MovedLookup find_moved_copy(const TrainingSession& session, const std::string& path,
                            GivenMessage* message, TeachReport* report);

}  // namespace vandrel
