#pragma once
// Helpers shared by the test programs of every library: real temporary folders and small file
// helpers, running one coroutine to its end, ASSERT_OK/EXPECT_OK for std::expected results,
// bounded waits, filler bytes, and reading back the Core log.
#include "quarn_test/expected.hpp"
#include "quarn_test/run.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_storage/logger.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_test {

// Deterministic filler bytes, different for each seed.
inline std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    // Through a pointer rather than the string's iterators: test code is compiled unoptimised,
    // where each iterator step is a call, and that took four times as long per byte.
    char* const out = s.data();
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xff);
    }
    return s;
}

// A Core log in a temporary folder whose events a test reads back as JSON objects. Code that logs
// into the process-wide sink is captured with `quarn_log::ScopedSink scoped(capture.sink())`.
class LogCapture {
public:
    LogCapture()
        : logger_(quarn_storage::logger::Logger::create(dir_.path(), false)),
          sink_(std::make_shared<quarn_storage::logger::LogLayer>(logger_)) {}

    const std::shared_ptr<quarn_storage::logger::Logger>& logger() const { return logger_; }
    // The Core log's sink, as the Core installs it.
    std::shared_ptr<quarn_log::Sink> sink() const { return sink_; }

    std::vector<quarn_json::Object> events() const {
        std::vector<quarn_json::Object> out;
        for (const auto& line : logger_->recent_events()) {
            auto v = quarn_json::parse(line);
            if (v && v->is_object()) out.push_back(v->get_object());
        }
        return out;
    }
    // Events whose "msg" is exactly `message`.
    std::vector<quarn_json::Object> with_message(std::string_view message) const {
        std::vector<quarn_json::Object> out;
        for (auto& e : events()) {
            const auto* m = e.if_contains("msg");
            if (m && m->is_string() && m->get_string() == message) out.push_back(e);
        }
        return out;
    }
    std::size_t count(std::string_view message) const { return with_message(message).size(); }

private:
    TempDir dir_;
    std::shared_ptr<quarn_storage::logger::Logger> logger_;
    std::shared_ptr<quarn_storage::logger::LogLayer> sink_;
};

// A string member of a log event, or "" when it is missing or not a string.
inline std::string field_text(const quarn_json::Object& event, std::string_view name) {
    const auto* v = event.if_contains(name);
    if (v == nullptr || !v->is_string()) return {};
    return std::string(v->get_string());
}

} // namespace quarn_test
