#pragma once
// A document of one number for the tests of the one document file: {"version":1,"n":N}, read by a
// reader that counts the texts it was given, and the `Spec` of such a file.
#include "quarn_storage/document.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_log/log.hpp"

#include "quarn_test/temp_dir.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace document_test {

namespace fs = std::filesystem;
namespace document = quarn_storage::document;

inline constexpr std::int64_t kNow = 1700000000000;

// A document of one number: {"version":1,"n":N}; version 2 and above is newer (the `Spec` says
// so), and shown when its "n" is a number.
struct Counter {
    double n = 0;
    bool operator==(const Counter&) const = default;
};

// How many texts the counter's own reader was given.
inline std::atomic<int> parsed_counters{0};

inline document::Verdict<Counter> parse_counter(std::string_view text) {
    ++parsed_counters;
    auto value = quarn_json::parse(text);
    if (!value || !value->is_object()) return document::Unparsable{"not an object"};
    const auto& o = value->get_object();
    const auto* version = o.if_contains("version");
    const auto* n = o.if_contains("n");
    if (!version || !version->is_number() || !n || !n->is_number())
        return document::Unparsable{"no version or n"};
    if (version->to_number<double>() != 1) return document::Unparsable{"version is not 1"};
    return Counter{n->to_number<double>()};
}

inline std::optional<Counter> show_counter(std::string_view text) {
    auto value = quarn_json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto* n = value->get_object().if_contains("n");
    if (!n || !n->is_number()) return std::nullopt;
    return Counter{n->to_number<double>()};
}

inline std::string counter_text(int n) {
    return R"({"version":1,"n":)" + std::to_string(n) + "}";
}

inline document::Spec spec_for(const fs::path& path, std::size_t cap = 1024) {
    auto spec = document::Spec::of(path, cap, "counter", "document_test");
    spec.version = document::Version{1};
    spec.clock = [] { return kNow; };
    spec.log = std::make_shared<quarn_log::NullSink>();
    return spec;
}

inline std::set<std::string> names_in(const fs::path& folder) {
    const auto names = quarn_test::entries(folder);
    return {names.begin(), names.end()};
}

} // namespace document_test
