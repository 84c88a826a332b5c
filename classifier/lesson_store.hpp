// The message of every lesson, kept so that the word lists can be built
// again from exactly the lessons given (retraining): one file per lesson,
// Bogofilter/lessons/DIGEST (0600, the folder 0700), holding the message
// as it was learnt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

inline constexpr std::string_view lesson_folder_name = "lessons";

class LessonStore {
public:
    explicit LessonStore(const std::string& wordlists);

    const std::string& folder() const { return folder_; }
    std::string path_of(std::string_view digest) const;
    bool has(std::string_view digest) const;

    // Keeps `message`, whose digest is `digest`, unless it is kept already;
    // *made says whether this call kept it. A copy the daemon filed
    // (`filed`, when not empty, holding exactly those bytes) is linked
    // rather than copied where the file system allows. False, with errno
    // set, when it cannot be kept.
    bool keep(std::string_view digest, std::string_view message, const std::string& filed,
              bool* made);

    // The message of a lesson, when it is kept and still has its digest.
    std::optional<std::string> read(std::string_view digest) const;

    void remove(std::string_view digest) const;

    // Makes the store's folder (0700) unless it is there. False, with errno
    // set, when it cannot be made.
    bool make_folder() const;

private:
    std::string folder_;
};

}  // namespace vandrel
