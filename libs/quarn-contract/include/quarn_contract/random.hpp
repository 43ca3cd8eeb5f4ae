#pragma once
// The program's one source of random identifiers and secrets: bytes from the system's
// cryptographic generator, as tokens and UUIDs. Identifiers others may see (job ids, hand-off
// ids, device ids, session names) must not be guessable, so there is no weaker fallback.
#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace quarn_contract::random {

// Fills `out` from OpenSSL's generator, else the kernel's (getrandom). With neither the process
// stops: no value it could return would be safe.
void fill(std::span<unsigned char> out);

// n random bytes as 2n lower-case hexadecimal digits: tokens, secrets and private names.
std::string token_hex(std::size_t n);

// A fresh random UUID (version 4, RFC 4122 variant) in its lower-case hyphenated form, 36
// characters: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

// The same form of 16 bytes drawn elsewhere (a source a test can replace), the version and
// variant bits set.
std::string uuid_v4_of(std::array<unsigned char, 16> bytes);

} // namespace quarn_contract::random
