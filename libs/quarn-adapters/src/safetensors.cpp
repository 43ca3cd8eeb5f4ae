#include "quarn_adapters/safetensors.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/utf8.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn_adapters::safetensors {

namespace {

using Int = Node::Int;
using Entries = Node::Entries;

constexpr Int kMaxSafe = 9007199254740991;
constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kMaxShapeItems = 8;

// A reader of its own rather than the shared JSON reader: the rules classify numbers by their
// token and see every duplicate key, which a value model cannot give back.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<Node> document() {
        auto node = value(0);
        if (!node) return std::nullopt;
        skip_space();
        if (pos_ != text_.size()) return std::nullopt;
        return node;
    }

private:
    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    std::optional<Node> value(std::size_t depth) {
        skip_space();
        if (pos_ >= text_.size()) return std::nullopt;
        const char c = text_[pos_];
        if (c == '{' || c == '[') {
            // The container opened here sits at depth + 1.
            if (depth + 1 >= kMaxDepth) return std::nullopt;
            return c == '{' ? object(depth + 1) : array(depth + 1);
        }
        if (c == '"') {
            auto s = string();
            if (!s) return std::nullopt;
            return Node{std::move(*s)};
        }
        if (literal("null")) return Node{Node::Null{}};
        if (literal("true") || literal("false")) return Node{Node::Bool{}};
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return std::nullopt;
    }

    std::optional<Node> object(std::size_t depth) {
        ++pos_;
        Entries entries;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return Node{std::move(entries)};
        }
        while (true) {
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
            auto key = string();
            if (!key) return std::nullopt;
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != ':') return std::nullopt;
            ++pos_;
            auto member = value(depth);
            if (!member) return std::nullopt;
            entries.emplace_back(std::move(*key), std::move(*member));
            skip_space();
            if (pos_ >= text_.size()) return std::nullopt;
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] != '}') return std::nullopt;
            ++pos_;
            return Node{std::move(entries)};
        }
    }

    std::optional<Node> array(std::size_t depth) {
        ++pos_;
        std::vector<Node> items;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return Node{std::move(items)};
        }
        while (true) {
            auto item = value(depth);
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
            skip_space();
            if (pos_ >= text_.size()) return std::nullopt;
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] != ']') return std::nullopt;
            ++pos_;
            return Node{std::move(items)};
        }
    }

    std::optional<std::uint32_t> hex4() {
        if (text_.size() - pos_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = quarn_json::ascii::hex_value(text_[pos_++]);
            if (digit < 0) return std::nullopt;
            v = (v << 4) | static_cast<std::uint32_t>(digit);
        }
        return v;
    }

    std::optional<std::string> string() {
        ++pos_; // the opening quote
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) return std::nullopt;
            const char e = text_[pos_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto unit = hex4();
                if (!unit) return std::nullopt;
                std::uint32_t cp = *unit;
                if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
                    const auto save = pos_;
                    pos_ += 2;
                    auto low = hex4();
                    if (!low) return std::nullopt;
                    if (*low >= 0xDC00 && *low < 0xE000)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    else
                        pos_ = save; // the next escape stands on its own
                }
                // Lone surrogates are kept as three-byte sequences, so each still counts as one
                // unit.
                quarn_json::utf8::append(out, static_cast<char32_t>(cp));
                break;
            }
            default:
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<Node> number() {
        const auto start = pos_;
        if (text_[pos_] == '-') ++pos_;
        const auto digits = [&] {
            const auto from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
                ++pos_;
            return pos_ - from;
        };
        const auto int_start = pos_;
        const auto int_digits = digits();
        if (int_digits == 0) return std::nullopt;
        if (int_digits > 1 && text_[int_start] == '0') return std::nullopt;
        bool integral = true;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (digits() == 0) return std::nullopt;
            integral = false;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (digits() == 0) return std::nullopt;
            integral = false;
        }
        if (!integral) return Node{Node::Float{}};
        // Integer tokens that fit 64 bits (signed or unsigned) are Int; longer ones Float.
        const bool negative = text_[start] == '-';
        Int v = 0;
        constexpr Int kU64Max = static_cast<Int>(~std::uint64_t{0});
        constexpr Int kI64MinMagnitude = static_cast<Int>(std::uint64_t{1} << 63);
        for (auto i = int_start; i < pos_; ++i) {
            v = v * 10 + (text_[i] - '0');
            if (v > kU64Max) return Node{Node::Float{}};
        }
        if (negative) {
            if (v > kI64MinMagnitude) return Node{Node::Float{}};
            v = -v;
        }
        return Node{v};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// A key the scripting language treats as an array index, with its value.
std::optional<std::uint64_t> array_index(std::string_view key) {
    if (key.empty() || key.size() > 10) return std::nullopt;
    if (key.size() > 1 && key.front() == '0') return std::nullopt;
    std::uint64_t v = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 4294967294u) return std::nullopt;
    return v;
}

struct Dtype {
    std::string_view name;
    int bytes;
};
constexpr std::array<Dtype, 12> kDtypes{{{"F64", 8},
                                         {"F32", 4},
                                         {"F16", 2},
                                         {"BF16", 2},
                                         {"I64", 8},
                                         {"I32", 4},
                                         {"I16", 2},
                                         {"I8", 1},
                                         {"U8", 1},
                                         {"BOOL", 1},
                                         {"F8_E4M3", 1},
                                         {"F8_E5M2", 1}}};

// The tensor key as messages show it: its first 256 UTF-16 units, each one that is not printable
// ASCII (or is an apostrophe) as "?", shortened to 61 characters and "..." past 64.
std::string display_name(std::string_view key) {
    std::string out;
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < key.size() && units < 256) {
        const auto b = static_cast<unsigned char>(key[i]);
        // Keys hold well-formed UTF-8 and the 3-byte forms of lone surrogate escapes: the lenient
        // step takes either as one character, a 4-byte one as two UTF-16 units.
        const std::size_t len = quarn_json::utf8::lenient_length(key, i);
        const std::size_t cp_units = len == 4 ? 2 : 1;
        i += len;
        for (std::size_t u = 0; u < cp_units && units < 256; ++u, ++units) {
            if (len == 1 && b >= 0x20 && b <= 0x7E && b != '\'')
                out += static_cast<char>(b);
            else
                out += '?';
        }
    }
    if (out.size() > 64) out = out.substr(0, 61) + "...";
    return out;
}

const Int* as_int(const Node& node) {
    return std::get_if<Int>(&node.value);
}

struct Range {
    Int begin = 0;
    Int end = 0;
};

// Steps 1 to 7 for one tensor: its byte range, or the problem text.
std::variant<Range, std::string> tensor_problem(const std::string& n, const Node& value,
                                                std::uint64_t data_bytes) {
    const auto problem = [&](std::string_view what) {
        return std::variant<Range, std::string>(std::in_place_type<std::string>,
                                                "tensor '" + n + "' " + std::string(what));
    };
    const auto* object = std::get_if<Entries>(&value.value);
    if (object == nullptr) return problem("is not an object");
    const auto entries = js_entries(*object);
    std::vector<std::string_view> keys;
    for (const auto* e : entries)
        keys.push_back(e->first);
    std::sort(keys.begin(), keys.end());
    if (keys != std::vector<std::string_view>{"data_offsets", "dtype", "shape"})
        return problem("does not have exactly dtype/shape/data_offsets");
    // Locates one of the three entries among them.
    const auto member = [&](std::string_view key) -> const Node& {
        return (*std::find_if(entries.begin(), entries.end(),
                              [&](const auto* e) { return e->first == key; }))
            ->second;
    };

    const auto* dtype = std::get_if<std::string>(&member("dtype").value);
    const auto row = dtype ? std::find_if(kDtypes.begin(), kDtypes.end(),
                                          [&](const Dtype& d) { return d.name == *dtype; })
                           : kDtypes.end();
    if (row == kDtypes.end()) return problem("has an unsupported dtype");

    const auto* shape = std::get_if<std::vector<Node>>(&member("shape").value);
    if (shape == nullptr || shape->size() > kMaxShapeItems) return problem("has a malformed shape");
    for (const auto& item : *shape) {
        const auto* v = as_int(item);
        if (v == nullptr || *v < 0 || *v > kMaxSafe) return problem("has a malformed shape");
    }

    const auto* offsets = std::get_if<std::vector<Node>>(&member("data_offsets").value);
    if (offsets == nullptr || offsets->size() != 2) return problem("has malformed data_offsets");
    for (const auto& item : *offsets) {
        const auto* v = as_int(item);
        if (v == nullptr || *v < -kMaxSafe || *v > kMaxSafe)
            return problem("has malformed data_offsets");
    }
    const Int begin = *as_int((*offsets)[0]);
    const Int end = *as_int((*offsets)[1]);
    if (begin < 0 || end > static_cast<Int>(data_bytes) || end < begin)
        return problem("has data_offsets outside the file");

    // Exact in 128 bits; a product past that range cannot match any file anyway.
    constexpr Int kMax128 = ((static_cast<Int>(1) << 126) - 1) * 2 + 1;
    Int size = row->bytes;
    for (const auto& item : *shape) {
        const Int v = *as_int(item);
        if (v != 0 && size > kMax128 / v)
            return problem("byte range does not match its dtype and shape");
        size *= v;
    }
    if (end - begin != size) return problem("byte range does not match its dtype and shape");
    return Range{begin, end};
}

} // namespace

std::vector<const std::pair<std::string, Node>*> js_entries(const Entries& entries) {
    // Position of each key's first occurrence; the last occurrence's entry.
    std::vector<const std::pair<std::string, Node>*> order;
    std::map<std::string_view, std::size_t> slot;
    for (const auto& e : entries) {
        auto [it, fresh] = slot.emplace(e.first, order.size());
        if (fresh)
            order.push_back(&e);
        else
            order[it->second] = &e;
    }
    std::vector<std::pair<std::uint64_t, const std::pair<std::string, Node>*>> indexes;
    std::vector<const std::pair<std::string, Node>*> others;
    for (const auto* e : order) {
        if (auto i = array_index(e->first))
            indexes.emplace_back(*i, e);
        else
            others.push_back(e);
    }
    std::stable_sort(indexes.begin(), indexes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const std::pair<std::string, Node>*> out;
    out.reserve(order.size());
    for (const auto& [i, e] : indexes)
        out.push_back(e);
    out.insert(out.end(), others.begin(), others.end());
    return out;
}

std::optional<std::string> header_problem(std::string_view header, std::uint64_t data_bytes) {
    auto parsed = Parser(header).document();
    if (!parsed) return "safetensors header is not valid JSON";
    const auto* top = std::get_if<Entries>(&parsed->value);
    if (top == nullptr) return "safetensors header is not a JSON object";
    if (top->empty()) return "safetensors header describes no tensors";

    std::vector<Range> ranges;
    for (const auto* entry : js_entries(*top)) {
        if (entry->first == "__metadata__") {
            const auto* meta = std::get_if<Entries>(&entry->second.value);
            if (meta == nullptr) return "safetensors __metadata__ is malformed";
            for (const auto& [key, value] : *meta)
                if (!std::holds_alternative<std::string>(value.value))
                    return "safetensors __metadata__ values must be strings";
            continue;
        }
        auto checked = tensor_problem(display_name(entry->first), entry->second, data_bytes);
        if (auto* text = std::get_if<std::string>(&checked)) return std::move(*text);
        ranges.push_back(std::get<Range>(checked));
    }
    if (ranges.empty()) return "safetensors header describes no tensors";

    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    Int expected = 0;
    for (const auto& r : ranges) {
        if (r.begin < expected) return "safetensors tensors overlap";
        if (r.begin > expected) return "safetensors tensors leave a hole in the data";
        expected = r.end;
    }
    if (expected != static_cast<Int>(data_bytes))
        return "safetensors data has bytes no tensor claims";
    return std::nullopt;
}

std::optional<std::string> safetensors_problem(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "file is missing or unreadable";
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length <= 8) return "file is missing or too small to be safetensors";

    // Without waiting on a pipe in the file's place (this check is built into the fuzz target,
    // which has no storage library): only a regular file is read.
    const quarn_storage::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return "file is missing or unreadable";
    const int fd = file.get();

    const auto read_at = [&](char* into, std::size_t count, off_t offset) {
        std::size_t done = 0;
        while (done < count) {
            const auto n =
                ::pread(fd, into + done, count - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };

    std::array<unsigned char, 8> prefix{};
    if (!read_at(reinterpret_cast<char*>(prefix.data()), prefix.size(), 0))
        return "file has no safetensors header";
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i)
        n = (n << 8) | prefix[static_cast<std::size_t>(i)];
    if (n < 2 || n > kMaxHeaderBytes) {
        if ((prefix[0] == 'P' && prefix[1] == 'K') || prefix[0] == 0x80)
            return "file is a pickle/zip container, not safetensors";
        return "safetensors header length is out of bounds";
    }
    if (n + 8 > length) return "safetensors header exceeds the file";

    std::string header(static_cast<std::size_t>(n), '\0');
    if (!read_at(header.data(), header.size(), 8)) return "safetensors header is truncated";
    if (!quarn_storage::utf8::valid(header)) return "safetensors header is not valid UTF-8";
    std::string_view text = header;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return header_problem(text, length - n - 8);
}

} // namespace quarn_adapters::safetensors
