#pragma once
// The check of a safetensors weights file before it enters the adapter library: the length
// prefix and the JSON header must describe tensors that exactly tile the data section. Only the
// prefix and the header are read, never the tensor data.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_adapters::safetensors {

// Largest header length accepted (1 MiB).
inline constexpr std::uint64_t kMaxHeaderBytes = 1048576;

// The header's JSON as the rules need it: numbers are told apart by their token (4 is an Int,
// 4.0 a Float), and objects keep every entry, duplicates included, in document order.
struct Node {
    struct Null {};
    struct Bool {};
    struct Float {};
    __extension__ typedef __int128 Int; // any 64-bit integer token, signed or unsigned
    using Entries = std::vector<std::pair<std::string, Node>>;
    std::variant<Null, Bool, Int, Float, std::string, std::vector<Node>, Entries> value;
};

// The entries in the order the renderer's scripting language gives an object parsed from this
// JSON: duplicates collapsed (first position, last value), array-index keys first in numeric
// order, then the other keys in document order.
std::vector<const std::pair<std::string, Node>*> js_entries(const Node::Entries& entries);

// The first problem of a header text whose data section is `data_bytes` long, or nothing.
std::optional<std::string> header_problem(std::string_view header, std::uint64_t data_bytes);

// The first problem of the file at `path`, or nothing when it is good. Reads on the calling
// thread (callers run it on the blocking pool); every I/O error becomes a problem text.
std::optional<std::string> safetensors_problem(const std::filesystem::path& path);

} // namespace quarn_adapters::safetensors
