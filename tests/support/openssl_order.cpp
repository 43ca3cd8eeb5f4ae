// OpenSSL initialises itself (configuration included) on the first thread that draws random
// bytes, and that thread's state stays until exit. Blocking-pool threads draw random temporary
// names and end only at process exit, after OpenSSL's own clean-up; initialising OpenSSL on the
// main thread first keeps that state off the pool threads, so the sanitizer build sees no
// left-over allocation.
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace {

bool initialise_openssl() {
    unsigned char byte = 0;
    return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1 && RAND_bytes(&byte, 1) == 1;
}

[[maybe_unused]] const bool kOpenSslFirst = initialise_openssl();

} // namespace
