#pragma once
// Fixed-seed mutations of JSON documents for reader robustness tests: byte edits of the text and
// structural edits of the parsed value (a node replaced, a member dropped, renamed or added with
// a key the document already uses). Header-only, shared by the record tests of several libraries.
#include "quarn_json/value.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_test {

class JsonMutator {
public:
    explicit JsonMutator(std::uint64_t seed) : rng_(seed) {}

    // One to three byte edits: a byte replaced, a range removed, a token inserted, or a cut.
    std::string mutate_text(std::string_view text) {
        std::string s(text);
        const int edits = 1 + pick(3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = s.empty() ? 0 : pick(s.size());
            switch (pick(4)) {
            case 0:
                if (!s.empty()) s[at] = kBytes[pick(sizeof kBytes - 1)];
                break;
            case 1:
                if (!s.empty()) s.erase(at, 1 + pick(8));
                break;
            case 2:
                s.insert(at, kTokens[pick(std::size(kTokens))]);
                break;
            default:
                s.resize(at);
                break;
            }
        }
        return s;
    }

    // One structural edit at a node chosen uniformly from the whole document.
    quarn_json::Value mutate_value(const quarn_json::Value& original) {
        quarn_json::Value v = original;
        std::vector<quarn_json::Value*> nodes;
        keys_.clear();
        collect(v, nodes);
        quarn_json::Value& node = *nodes[pick(nodes.size())];
        if (node.is_object() && !node.get_object().empty() && pick(2) == 0) {
            auto& o = node.get_object();
            auto it = o.begin() + static_cast<std::ptrdiff_t>(pick(o.size()));
            switch (pick(3)) {
            case 0:
                o.erase(it);
                break;
            case 1:
                it->value() = random_value(2);
                break;
            default: {
                quarn_json::Value moved = it->value();
                o.erase(it);
                o[random_key()] = std::move(moved);
            }
            }
        } else if (node.is_object() && pick(2) == 0) {
            node.get_object()[random_key()] = random_value(2);
        } else if (node.is_array() && !node.get_array().empty() && pick(2) == 0) {
            auto& a = node.get_array();
            const std::size_t i = pick(a.size());
            if (pick(2) == 0)
                a.erase(a.begin() + static_cast<std::ptrdiff_t>(i));
            else
                a.push_back(a[i]);
        } else {
            node = random_value(2);
        }
        return v;
    }

private:
    static constexpr char kBytes[] = "{}[]:,\"\\ 0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xff";
    static constexpr std::string_view kTokens[] = {
        "null",
        "true",
        "1e308",
        "1e400",
        "-1",
        "0.5",
        "18446744073709551616",
        "\"x\"",
        "[",
        "{",
        "}",
        "]",
        ",",
        ":",
        "\"\\ud800\"",
        "\"\\u0000\"",
        "{\"a\":1,\"a\":2}",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["};

    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

    void collect(quarn_json::Value& v, std::vector<quarn_json::Value*>& nodes) {
        nodes.push_back(&v);
        if (v.is_object()) {
            for (auto& kv : v.get_object()) {
                keys_.emplace_back(kv.key());
                collect(kv.value(), nodes);
            }
        } else if (v.is_array()) {
            for (auto& e : v.get_array())
                collect(e, nodes);
        }
    }

    std::string random_key() {
        if (!keys_.empty() && pick(4) != 0) return keys_[pick(keys_.size())];
        return "k" + std::to_string(pick(5));
    }

    quarn_json::Value random_value(int depth) {
        switch (pick(depth > 0 ? 18 : 16)) {
        case 0:
            return nullptr;
        case 1:
            return true;
        case 2:
            return false;
        case 3:
            return std::uint64_t{0};
        case 4:
            return std::int64_t{-1};
        case 5:
            return std::uint64_t{9007199254740993};
        case 6:
            return std::numeric_limits<std::uint64_t>::max();
        case 7:
            return std::numeric_limits<std::int64_t>::min();
        case 8:
            return 0.5;
        case 9:
            return 1e300;
        case 10:
            return -0.0;
        case 11:
            return 100.0;
        case 12:
            return "";
        case 13:
            return "texture";
        case 14:
            return quarn_json::Array{};
        case 15:
            return keys_.empty() ? quarn_json::Value("x")
                                 : quarn_json::Value(keys_[pick(keys_.size())]);
        case 16:
            return quarn_json::Array{random_value(depth - 1), random_value(depth - 1)};
        default: {
            quarn_json::Object o;
            o[random_key()] = random_value(depth - 1);
            return o;
        }
        }
    }

    std::mt19937_64 rng_;
    std::vector<std::string> keys_;
};

} // namespace quarn_test
