#include "vexlo_protocol/token.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace vexlo_protocol::pair {

namespace {
constexpr char kHex[] = "0123456789abcdef";

std::string hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::array<unsigned char, 32> digest(std::string_view text) {
    std::array<unsigned char, 32> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}
} // namespace

std::string store::generate_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the operating system's random source failed");
    return hex(bytes.data(), bytes.size());
}

bool token::token_matches(std::string_view presented, std::string_view expected) {
    const auto a = digest(presented);
    const auto b = digest(expected);
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool token::intro_acceptable(std::string_view text) {
    if (text.size() < 32) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> token::bearer_from_header(std::string_view value) {
    const auto space = value.find(' ');
    if (space != 6) return std::nullopt;
    std::string scheme(value.substr(0, 6));
    for (auto& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "bearer") return std::nullopt;
    std::string_view rest = value.substr(7);
    const auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!rest.empty() && ws(rest.front()))
        rest.remove_prefix(1);
    while (!rest.empty() && ws(rest.back()))
        rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::string token::sha256_hex(std::string_view text) {
    const auto d = digest(text);
    return hex(d.data(), d.size());
}

} // namespace vexlo_protocol::pair
