// The home's review secret: what every request to the review page must
// carry (in its cookie or its X-Vandrel-Token header), and the form token
// derived from it that the page's own forms carry.
#pragma once

#include <string>
#include <string_view>

namespace vandrel {

// The secret's file in the home.
inline constexpr const char* secret_file_name = "review-secret";

// The secret of `home`: read from its file, or made when there is none
// (32 random bytes from OpenSSL, in hexadecimal, in a new file only the
// user may read). A file that another user owns, that others may read, or
// that holds anything else is refused. False with the reason in *why.
bool load_or_make_secret(const std::string& home, std::string* secret, std::string* why);

// Whether `given` is `secret`, compared in a time that does not tell
// where they differ.
bool same_secret(std::string_view given, std::string_view secret);

// The token of the page's forms: an HMAC-SHA256 under the secret, in
// hexadecimal. A page of another site can neither read it nor make it.
std::string form_token(std::string_view secret);

}  // namespace vandrel
