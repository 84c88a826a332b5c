// The key of a message in the history and in the training ledger: the
// SHA-256 of its bytes as filed, in lower-case hexadecimal.
#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vandrel {

// The length of a digest in hexadecimal.
inline constexpr std::size_t digest_length = 64;

// A digest taken piece by piece, as the bytes go by.
class MessageDigest {
public:
    MessageDigest();
    void add(std::string_view piece);
    // The digest of everything added; empty when the library failed.
    std::string hex();

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
    bool failed_ = false;
};

// OpenSSL frees its state in an exit handler by default, under threads
// that may still be taking a digest while exit() runs. Called before any
// thread starts, this leaves that state to the end of the process.
void keep_digest_library_to_the_end();

// The digest of the regular file at `path`; empty when it cannot be read.
std::string digest_of_file(const char* path);

// Whether `text` has the form of a digest (64 lower-case hexadecimal
// digits): the only ids a request may name.
bool is_digest(std::string_view text);

}  // namespace vandrel
