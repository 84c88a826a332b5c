#include "common/message_digest.hpp"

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
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[sum[i] >> 4];
        text += hex[sum[i] & 0x0f];
    }
    return text;
}

bool is_message_digest(std::string_view text)
{
    if (text.size() != message_digest_size)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace vandrel
