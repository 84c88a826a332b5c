// OpenSSL's state and the end of a program whose threads use it.
#pragma once

namespace vandrel {

// OpenSSL frees its state (libcrypto's and libssl's) in an exit handler by
// default, under threads that may still be taking a digest or relaying TLS
// while exit() runs. Called at start, before any thread and before any
// other use of OpenSSL, this leaves that state to the end of the process.
// Every program that uses OpenSSL from threads calls it.
void keep_openssl_to_the_end();

}  // namespace vandrel
