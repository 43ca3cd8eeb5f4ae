#include "quarn_contract/jsstr/number.hpp"

namespace quarn_contract::jsstr {

std::string base36(std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char buf[16]; // 36^13 > 2^64, so 13 digits suffice
    char* p = buf + sizeof buf;
    do {
        *--p = kDigits[v % 36];
        v /= 36;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

} // namespace quarn_contract::jsstr
