// One classification exchange: the classifier is handed a message file's
// path, its tagged output is collected, the verdict read, a copy filed by
// category and the output written to the result file.
#pragma once

#include "common/category.hpp"
#include "daemon/classifier_process.hpp"
#include "daemon/collect_output.hpp"
#include "daemon/history_record.hpp"

#include <string>
#include <string_view>

namespace vandrel {

// Runs one exchange for the message file `message_path` and the result file
// `result_path`, writing to input.write_end and reading output.read_end.
// A message path that is empty or holds a CR or LF is refused (ERROR)
// before the classifier sees it. Returns
// the category; *restart is set when the classifier stopped answering and
// must be restarted before the next exchange. The result file is created
// new (0600), never replaces an existing file, and receives the output as
// it arrives; *result_written receives its path when this exchange created
// it. A result file that cannot be written whole, or whose exchange fails,
// is removed again; the first case makes the exchange ERROR. The copy that
// is filed is made while the classifier works; with a history, a message it
// holds a copy of is not filed again. Its sighting is settled in *facts,
// for the caller to write after its reply; without facts it is written
// here.
Category classify_file(const ChildStream& input, const ChildStream& output,
                       std::string_view message_path, std::string_view result_path,
                       const CollectLimits& limits, bool* restart, std::string* result_written,
                       MessageFacts* facts = nullptr);

}  // namespace vandrel
