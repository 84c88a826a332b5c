#include "common/openssl_lifetime.hpp"

#include <openssl/crypto.h>

namespace vandrel {

void keep_openssl_to_the_end()
{
    // The first initialisation decides: none after it registers the handler.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace vandrel
