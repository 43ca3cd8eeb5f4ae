#include "quarn_storage/ids.hpp"

#include "quarn_json/ascii.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quarn_storage::ids {
namespace {

// OpenSSL first; the kernel's generator if OpenSSL's cannot deliver. An identifier that is not
// random could collide with another writer's, so with neither source there is no safe value to
// return and the process stops.
void random_fill(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) {
        return;
    }
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = getrandom(out + done, n - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            std::fputs("quarn_storage: no source of random bytes\n", stderr);
            std::abort();
        }
    }
}

} // namespace

std::string uuid_v4() {
    std::array<unsigned char, 16> b{};
    random_fill(b.data(), b.size());
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant

    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        quarn_json::ascii::append_hex(out, b[i]);
    }
    return out;
}

std::string random_hex(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    random_fill(bytes.data(), n);
    return quarn_json::ascii::to_hex(bytes.data(), n);
}

bool is_uuid_shape(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !quarn_json::ascii::is_lower_hex_digit(text[i])) return false;
    }
    return true;
}

} // namespace quarn_storage::ids
