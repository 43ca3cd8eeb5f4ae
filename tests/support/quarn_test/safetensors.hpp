#pragma once
// Small well-formed safetensors files for tests of adapter imports.
#include <cstddef>
#include <string>

namespace quarn_test {

// The bytes of a safetensors file holding one U8 tensor of `data` bytes, each byte `fill`.
inline std::string safetensors_bytes(std::size_t data, char fill = '\x07') {
    const std::string header = R"({"w":{"dtype":"U8","shape":[)" + std::to_string(data) +
                               R"(],"data_offsets":[0,)" + std::to_string(data) + "]}}";
    std::string out;
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((header.size() >> (8 * i)) & 0xFF);
    return out + header + std::string(data, fill);
}

} // namespace quarn_test
