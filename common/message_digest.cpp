/*
 * Takes SHA-256 digests as hexadecimal text, of bytes in memory, of pieces, or of a file read
 * through MessageDigest. A MessageDigest is fed with add and ended by one call of hex. A failure
 * on the way is remembered in failed_ and shows only there, as an empty text.
 */
#include "common/message_digest.hpp"

#include "common/hex_text.hpp"
#include "platform/read_all.hpp"
#include "platform/regular_file.hpp"

#include <array>
#include <cstdlib>
#include <openssl/evp.h>

namespace vandrel {

std::string message_digest(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
    unsigned int length = 0;
    // SHA-256 fails only when the library cannot allocate its context: no
    // digest at all is better than a wrong one that names another message.
    if (EVP_Digest(bytes.data(), bytes.size(), sum.data(), &length, EVP_sha256(), nullptr) != 1)
        std::abort();
    return hex_text(std::span<const unsigned char>(sum.data(), length));
}

bool is_message_digest(std::string_view text)
{
    return is_hex_text(text, message_digest_size);
}

void MessageDigest::Free::operator()(EVP_MD_CTX* context) const
{
    EVP_MD_CTX_free(context);
}

MessageDigest::MessageDigest() : context_(EVP_MD_CTX_new())
{
    // The null test comes first, so a context that could not be allocated is never initialised.
    failed_ = !context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1;
}

void MessageDigest::add(std::string_view piece)
{
    // After a failure, or after hex, pieces are dropped without a word.
    if (!failed_ && !piece.empty())
        failed_ = EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) != 1;
}

std::string MessageDigest::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1)
        return {};
    // A second call of hex therefore returns an empty text, not the digest again.
    failed_ = true;  // finished: nothing more can be added
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0xF]);
    }
    return text;
}

std::string digest_of_file(const char* path)
{
    std::optional<RegularFile> file = open_regular(path);
    if (!file)
        return {};
    const int fd = file->fd.get();
    MessageDigest digest;
    char buffer[16384];
    for (;;) {
        ssize_t n = read_some(fd, buffer, sizeof buffer);
        // A read that fails midway gives no digest, since one of the first part alone would name
        // other bytes.
        if (n < 0)
            return {};
        if (n == 0)
            break;
        digest.add(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return digest.hex();
}

}  // namespace vandrel
