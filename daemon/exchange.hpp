// One FILE request in hand, from the moment it is read off the channel
// until its reply is sent or its client has gone.
#pragma once

#include "common/category.hpp"
#include "daemon/file_copy.hpp"
#include "daemon/history_record.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace vandrel {

struct Exchange {
    std::uint64_t client = 0;  // the connection it came on (its serial number)
    std::string message_path;
    std::string result_path;
    // Classifiers it has been handed to: one that ends while holding it
    // hands it back, to be classified by the next.
    int handed = 0;
    bool staged = false;  // its copy was made (or tried)
    PreparedCopy copy;    // made while its classifier works, filed by the verdict
    // What the history learns of it, when there is a history: written once
    // its client has the reply.
    std::unique_ptr<MessageFacts> facts;
    bool done = false;
    Category category = Category::ERROR;
    std::string result_written;  // the result file it created, for its client to read
};

}  // namespace vandrel
