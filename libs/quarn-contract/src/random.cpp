#include "quarn_contract/random.hpp"

#include "quarn_json/ascii.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quarn_contract::random {
namespace {

// OpenSSL frees a thread's own state (its error queue, its generator) when the thread ends, but
// only while the library is still up, and it is taken down by an exit handler registered as it
// is set up with its configuration. Set up by a first use on a pool thread, that handler would
// run before the pools made earlier are stopped at exit, and their threads' state would be left
// behind. Set up here, configuration included, as the program loads, it runs after every pool
// has joined its threads.
[[maybe_unused]] const bool g_openssl_ready =
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

} // namespace

void fill(std::span<unsigned char> out) {
    if (out.empty()) return;
    if (out.size() <= static_cast<std::size_t>(INT_MAX) &&
        RAND_bytes(out.data(), static_cast<int>(out.size())) == 1)
        return;
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            std::fputs("quarn: no source of random bytes\n", stderr);
            std::abort();
        }
    }
}

std::string token_hex(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    fill(bytes);
    return quarn_json::ascii::to_hex(bytes.data(), bytes.size());
}

std::string uuid_v4_of(std::array<unsigned char, 16> b) {
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        quarn_json::ascii::append_hex(out, b[i]);
    }
    return out;
}

std::string uuid_v4() {
    std::array<unsigned char, 16> b{};
    fill(b);
    return uuid_v4_of(b);
}

} // namespace quarn_contract::random
