#pragma once
// Helpers shared by test programs of several libraries: real temporary folders, small file
// helpers, running one coroutine to its end, and reading back the Core log.
#include "quarn_async/blocking.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/logger.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quarn_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::system_category(), "mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the file, creating its parent folders.
inline void write_file(const std::filesystem::path& p, std::string_view contents) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

// Permission bits, not following a final symlink.
inline unsigned file_mode(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        throw std::system_error(errno, std::system_category(), "lstat " + p.string());
    return st.st_mode & 07777;
}

// Names of a folder's entries, sorted; empty when it does not exist.
inline std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs one asynchronous operation to its end on a private io_context on this thread. The
// blocking pool is waited for before the context goes, as the shutdown rule asks.
template <class T> T run_awaitable(boost::asio::awaitable<T> operation) {
    std::optional<T> result;
    std::exception_ptr error;
    {
        boost::asio::io_context ctx;
        boost::asio::co_spawn(ctx, std::move(operation), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) result.emplace(std::move(value));
        });
        ctx.run();
        quarn_async::wait_blocking_idle();
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run_awaitable(boost::asio::awaitable<void> operation) {
    std::exception_ptr error;
    {
        boost::asio::io_context ctx;
        boost::asio::co_spawn(ctx, std::move(operation), [&](std::exception_ptr e) { error = e; });
        ctx.run();
        quarn_async::wait_blocking_idle();
    }
    if (error) std::rethrow_exception(error);
}

// Deterministic filler bytes, different for each seed.
inline std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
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
