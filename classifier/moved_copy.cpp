/*
 * Turns a path that no longer exists into the message that once lay there, looking it up in the
 * ledger by its name below the home. The copy where it lies now is tried first and the store
 * second, so a copy that cannot be read may still be taught from its kept message. Each result but
 * unknown leaves a line in the report.
 */
#include "classifier/moved_copy.hpp"

#include "classifier/filed_copy.hpp"
#include "classifier/shown_name.hpp"
#include "platform/regular_file.hpp"

namespace vandrel {

MovedLookup find_moved_copy(const TrainingSession& session, const std::string& path,
                            GivenMessage* message, TeachReport* report)
{
    const std::string& home = session.home().folder;
    const std::string name = filed_name(home, path);
    // With no name below the home there is nothing to look up, and the report stays untouched.
    if (name.empty())
        return MovedLookup::unknown;
    std::optional<MovedCopy> moved = session.ledger().moved(name);
    if (!moved)
        return MovedLookup::unknown;
    if (!moved->now.empty()) {
        const std::string now = home + "/" + moved->now;
        if (std::optional<std::string> data = read_regular(now)) {
            report->done(shown(path) + ": moved to " + shown(now)
                         + " by an earlier lesson; taught from there");
            *message = {now, std::move(*data), now};
            return MovedLookup::found;
        }
    }
    // The message handed back here has no path, as no file stands behind it: teach then finds no
    // filed copy to link to or to move.
    if (std::optional<std::string> data = session.store().read(moved->digest)) {
        report->done(shown(path) + ": moved by an earlier lesson and gone since; taught from "
                     + shown(session.store().path_of(moved->digest)));
        *message = {path, std::move(*data), {}};
        return MovedLookup::found;
    }
    report->fail(shown(path) + ": no such file or folder (an earlier lesson moved it"
                 + (moved->now.empty() ? std::string() : " to " + shown(home + "/" + moved->now))
                 + ", and it is gone since)");
    return MovedLookup::gone;
}

}  // namespace vandrel
