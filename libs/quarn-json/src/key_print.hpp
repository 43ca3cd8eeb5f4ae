#pragma once
// The fingerprints of object keys by which the reader tells a small object's keys apart
// (pending_values.hpp): equal keys have equal fingerprints, keys that differ almost never share
// one. Taken from the key's bytes, or, for a key of fewer than sixteen bytes, from the sixteen-byte
// look that found its end (the same fingerprint). Not installed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn_json::detail {

// The key's first sixteen bytes (the bytes past a shorter key as zeros), its last eight when it is
// longer, and its length, mixed.
[[gnu::always_inline]] inline std::uint32_t key_print_mix(std::uint64_t low, std::uint64_t high,
                                                          std::uint64_t last, std::size_t size) {
    const std::uint64_t mixed = low * 0x9E3779B97F4A7C15ull ^
                                (high + size) * 0xC2B2AE3D27D4EB4Full ^
                                last * 0x165667B19E3779F9ull;
    return static_cast<std::uint32_t>(mixed >> 32) ^ static_cast<std::uint32_t>(mixed);
}

inline std::uint32_t key_fingerprint(const char* p, std::size_t size) {
    unsigned char first[16] = {};
    std::memcpy(first, p, std::min<std::size_t>(size, 16));
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::uint64_t last = 0;
    std::memcpy(&low, first, 8);
    std::memcpy(&high, first + 8, 8);
    if (size > 16) std::memcpy(&last, p + size - 8, 8);
    return key_print_mix(low, high, last, size);
}

#if defined(__SSE2__)
// key_fingerprint of the key of `size` (below sixteen) bytes that the sixteen bytes `look` begin
// with (as the machine holds them: on a little-endian one, so the words read as memcpy reads them).
[[gnu::always_inline]] inline std::uint32_t short_key_fingerprint(__m128i look, unsigned size) {
    const __m128i places = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i key =
        _mm_and_si128(look, _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(size)), places));
    const auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(key));
    const auto high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(key, key)));
    return key_print_mix(low, high, 0, size);
}
#endif

} // namespace quarn_json::detail
