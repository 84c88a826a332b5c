/*
 * Picks the user name out of one client command line. The line loses its ending and is then
 * consumed word by word, the keyword deciding whether the next word is the name itself or base64
 * to decode. Either way the name passes the same length check before it is copied out.
 */
#include "proxy/login_name.hpp"

#include "common/ascii.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <vector>

namespace vandrel {

namespace {

std::string_view without_line_end(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// Cuts the word off the front of *line, so that successive calls walk along it. The blank after
// the word stays for the next call to skip; with no word left, both results are empty.
std::string_view next_word(std::string_view* line)
{
    std::size_t start = line->find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        *line = {};
        return {};
    }
    line->remove_prefix(start);
    std::size_t end = line->find_first_of(" \t");
    std::string_view word = line->substr(0, end);
    line->remove_prefix(end == std::string_view::npos ? line->size() : end);
    return word;
}

std::optional<std::string> bounded(std::string_view name)
{
    // A name that is too long is refused, not shortened, since a cut name could be that of another
    // account.
    if (name.empty() || name.size() > longest_login_name)
        return std::nullopt;
    return std::string(name);
}

// authzid NUL authcid NUL password (RFC 4616), base64.
std::optional<std::string> plain_identity(std::string_view encoded)
{
    // A lone "=" stands for an empty response. The length is bounded before anything is allocated,
    // and base64 comes in groups of four.
    if (encoded.empty() || encoded == "=" || encoded.size() > 4 * longest_login_name
        || encoded.size() % 4 != 0)
        return std::nullopt;
    std::vector<unsigned char> decoded(encoded.size() / 4 * 3 + 1);
    int length =
        EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                        static_cast<int>(encoded.size()));
    std::optional<std::string> name;
    if (length > 0) {
        // The block's padding decodes as zero bytes at its end.
        std::size_t size = static_cast<std::size_t>(length);
        // Eight characters ending in "==" decode to 6 bytes, of which 4 are real; left in, the
        // zeros could pass for separators.
        if (encoded.ends_with("=="))
            size -= 2;
        else if (encoded.ends_with("="))
            size -= 1;
        std::string_view text(reinterpret_cast<const char*>(decoded.data()), size);
        std::size_t first = text.find('\0');
        // Without a first NUL the search stops here, as npos + 1 would wrap to 0.
        std::size_t second = first == std::string_view::npos ? first : text.find('\0', first + 1);
        if (second != std::string_view::npos) {
            // With "", "bob" and a password between the NULs, first is 0 and second 4, which gives
            // "bob".
            std::string_view as = text.substr(0, first);
            std::string_view user = text.substr(first + 1, second - first - 1);
            name = bounded(as.empty() ? user : as);
        }
    }
    // The buffer held the password. `name` is a copy of its own, so wiping comes after it is
    // taken.
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return name;
}

}  // namespace

std::optional<std::string> login_name_in(std::string_view command_line)
{
    std::string_view rest = without_line_end(command_line);
    std::string_view keyword = next_word(&rest);
    if (equals_nocase(keyword, "USER") || equals_nocase(keyword, "APOP"))
        return bounded(next_word(&rest));
    // The mechanism word is consumed only once the keyword is AUTH, which leaves the initial
    // response as the next word; when there is none, the empty word gives nullopt.
    if (equals_nocase(keyword, "AUTH") && equals_nocase(next_word(&rest), "PLAIN"))
        return plain_identity(next_word(&rest));
    return std::nullopt;
}

}  // namespace vandrel
