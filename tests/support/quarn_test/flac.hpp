#pragma once
// A FLAC file's bytes edited for the tests: what its stream header announces.
#include <cstdint>

namespace quarn_test::flac {

// STREAMINFO's total-samples field (the last 36 of bits 80 to 143 of the block's body, which
// starts at byte 8, after "fLaC" and the block's header) set to `frames`; 0 announces none.
// `Bytes` is any contiguous container of chars or std::bytes holding the whole file.
template <class Bytes> void announce_frames(Bytes& file, std::uint64_t frames) {
    using Byte = typename Bytes::value_type;
    Byte* body = file.data() + 8;
    body[13] =
        static_cast<Byte>((static_cast<unsigned>(body[13]) & 0xF0) | ((frames >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i)
        body[14 + i] = static_cast<Byte>((frames >> (24 - 8 * i)) & 0xFF);
}

} // namespace quarn_test::flac
