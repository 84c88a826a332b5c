/*
 * Keeps a secret of 64 hexadecimal digits in a file of the home and derives the form token from
 * it. load_or_make_secret makes a new file only when read_secret finds none, and then reads it
 * back, so a secret it returns has passed the same checks either way. same_secret and form_token
 * work on what the caller passes and touch no file.
 */
#include "review/review_secret.hpp"

#include "common/hex_text.hpp"
#include "platform/read_all.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel {

namespace {

constexpr std::size_t secret_bytes = 32;
constexpr std::size_t secret_length = 2 * secret_bytes;
constexpr std::string_view form_purpose = "vandrel-review form token";

enum class Read { ok, missing, refused };

Read read_secret(const std::string& path, std::string* secret, std::string* why)
{
    // O_NOFOLLOW fails on a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from waiting on a FIFO. The checks below ask this descriptor, not the path, so they
    // concern the very file that is read.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return Read::missing;
        *why = path + ": " + std::strerror(errno);
        return Read::refused;
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        *why = path + " is not a file of yours";
        return Read::refused;
    }
    // 077 covers the bits of group and others: 0640 & 077 is 040 and is refused, 0600 gives 0.
    if (info.st_mode & 077) {
        *why = path
            + " may be read by others: a secret no longer (chmod 600 it, or remove it "
              "for a new one)";
        return Read::refused;
    }
    // Room for 64 digits, a newline and one character more, so a longer file still has at least 65
    // characters once a newline is cut and does not pass for a secret.
    char buffer[secret_length + 2];
    std::size_t length = read_all(fd.get(), std::span<char>(buffer, sizeof buffer));
    std::string_view text(buffer, length);
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    if (!is_hex_text(text, secret_length)) {
        *why = path + " holds no secret of vandrel-review (remove it for a new one)";
        return Read::refused;
    }
    *secret = text;
    return Read::ok;
}

}  // namespace

bool load_or_make_secret(const std::string& home, std::string* secret, std::string* why)
{
    std::string path = home;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += secret_file_name;
    switch (read_secret(path, secret, why)) {
    case Read::ok:
        return true;
    case Read::refused:
        return false;
    case Read::missing:
        break;
    }
    unsigned char bytes[secret_bytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        *why = "no random bytes for a secret";
        return false;
    }
    const std::string made = hex_text(bytes) + "\n";
    OPENSSL_cleanse(bytes, sizeof bytes);
    // Written whole under another name and linked into place: a reader
    // never sees half of it, and of two programs making one at once, the
    // first one's stays and the other reads it.
    std::string temp = path + ".XXXXXX";
    UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));  // made 0600
    if (!fd) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    bool written = write_all(fd.get(), made) && fsync(fd.get()) == 0;
    // Kept now, because closing and unlinking may change errno.
    int error = errno;
    fd.reset();
    // link does not replace an existing name: EEXIST means another program's secret is already
    // there, which the read at the end then returns.
    if (written && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        error = errno;
        written = false;
    }
    unlink(temp.c_str());
    if (!written) {
        *why = path + ": " + std::strerror(error);
        return false;
    }
    return read_secret(path, secret, why) == Read::ok;
}

bool same_secret(std::string_view given, std::string_view secret)
{
    // CRYPTO_memcmp reads the same length from both, so the sizes must agree first. An empty
    // secret matches nothing, not even an empty `given`.
    if (given.size() != secret.size() || secret.empty())
        return false;
    return CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::string form_token(std::string_view secret)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(form_purpose.data()), form_purpose.size(), mac,
              &length))
        return {};
    return hex_text(std::span<const unsigned char>(mac, length));
}

}  // namespace vandrel
