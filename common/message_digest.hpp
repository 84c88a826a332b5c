// The name a message goes by wherever lessons are kept: the SHA-256 digest
// of its bytes as the server sent them (the file the daemon files), in 64
// lowercase hexadecimal digits. The training ledger and the store of
// lessons are keyed by it, and so is anything else that must know a
// message again.
#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vandrel {

inline constexpr std::size_t message_digest_size = 64;

// The digest of `bytes`.
std::string message_digest(std::string_view bytes);

// True for a text that has the form of a digest: 64 digits 0-9 and a-f.
bool is_message_digest(std::string_view text);

// The same digest taken piece by piece, as the bytes go by (the daemon
// takes it while it copies the message file).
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

// The digest of the regular file at `path`; empty when it cannot be read.
std::string digest_of_file(const char* path);

}  // namespace vandrel
