#pragma once
// The Core log: one JSON object per line in "logs/main.log" under the data folder, and the last
// 500 lines in memory with a running sequence number for the diagnostics bundle and upload
// stream. Logging never fails towards the caller and never blocks on the in-memory lock while
// touching the file or the console.
//
//   auto log = Logger::create(data_dir, /*echo=*/true);
//   log->info("track saved", {{"id", Value("t-1")}});
//   auto [lines, seq] = log->events_since(last_seq);
//
// Log events of the whole process reach it through `LogLayer`, the sink the Core installs as the
// process-wide one (quarn_log).
//
// Callers must never put secrets (tokens, keys, claim codes) into messages or fields.
#include "quarn_json/value.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quarn_storage::logger {

using LogLevel = quarn_log::Level;

// "debug", "info", "warn", "error" (and "trace"): the text written under "level".
using quarn_log::level_name;

using Field = quarn_log::Field;
using Fields = quarn_log::Fields;
using ErrorHook = std::shared_ptr<const std::function<void()>>;

inline constexpr std::size_t kRecentLines = 500;
inline constexpr std::string_view kLogFolder = "logs";
inline constexpr std::string_view kLogFile = "main.log";
// What "main.log" becomes when it is rotated (one older generation is kept).
inline constexpr std::string_view kRotatedLogFile = "main.1.log";
inline constexpr std::uint64_t kDefaultMaxFileBytes = 16 * 1024 * 1024;

// One line of compact JSON: "ts", "level", "msg", then the fields in order; a field whose key is
// already present replaces that member's value in its place. No trailing line feed.
std::string format_line(std::string_view ts, LogLevel level, std::string_view message,
                        const Fields& fields);

// The logger's locked state.
struct Inner {
    std::deque<std::string> recent; // oldest first, at most kRecentLines
    std::optional<std::filesystem::path> cached_log_dir;
    std::uint64_t seq = 0; // events logged so far; the newest line has number `seq`
    ErrorHook error_hook;
};

class Logger {
public:
    // Touches nothing on disk. `max_file_bytes`: "main.log" is rotated to "main.1.log" before a
    // line would take it past this size.
    static std::shared_ptr<Logger> create(std::filesystem::path data_dir, bool echo,
                                          std::uint64_t max_file_bytes = kDefaultMaxFileBytes);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes the event to the buffer, the console (when echo is on: errors to standard error,
    // everything else to standard output) and the file, then calls the error hook for an
    // Error event. Never fails; a file that cannot be written loses the event for the file only.
    // The file is never opened through a symbolic link nor when it is not a regular file; such a
    // refusal is said once on standard error, naming the file.
    void log(LogLevel level, std::string_view message, const Fields& fields = {});
    void info(std::string_view message, const Fields& fields = {});

    // The log folder, made (with its parents) on first success and then remembered.
    std::expected<std::filesystem::path, std::error_code> log_dir();

    // Lines logged after event number `seq` that the buffer still holds, oldest first, and the
    // current sequence number. Pass the returned number back to get each line once.
    std::pair<std::vector<std::string>, std::uint64_t> events_since(std::uint64_t seq) const;
    std::vector<std::string> recent_events() const;

    // Replaces the hook; nullptr removes it. The hook runs on the logging thread with no lock
    // held, so it may log.
    void set_error_hook(ErrorHook hook);
    void set_error_hook(std::function<void()> hook);
    void set_error_hook(std::nullptr_t) { set_error_hook(ErrorHook()); }

    const std::filesystem::path& data_dir() const noexcept { return data_dir_; }

private:
    Logger(std::filesystem::path data_dir, bool echo, std::uint64_t max_file_bytes);
    void append_to_file(std::string_view line_with_lf);

    std::filesystem::path data_dir_;
    mutable std::mutex mutex_; // guards inner_ only
    Inner inner_;
    bool echo_;

    // The open "main.log" and its rotation, serialised by their own lock so that ring-buffer
    // readers never wait for the disk.
    std::mutex file_mutex_;
    UniqueFd fd_;
    std::uint64_t max_file_bytes_;
    std::string refusal_; // the last refusal said on standard error; guarded by file_mutex_
};

// The Core log level of an event, or none when the event is not logged: trace events never,
// debug events only from the program's own modules (targets beginning with "quarn").
std::optional<LogLevel> level_of(LogLevel level, std::string_view target);

// The log layer: turns every log event it receives into one Core log record (message, then the
// fields as given; the target is not written). An event raised while the same thread is already
// writing one (from the error hook, say) is dropped rather than recursing.
class LogLayer final : public quarn_log::Sink {
public:
    explicit LogLayer(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
    void event(LogLevel level, std::string_view target, std::string_view message,
               const Fields& fields) override;

    const std::shared_ptr<Logger>& logger() const noexcept { return logger_; }

private:
    std::shared_ptr<Logger> logger_;
};

} // namespace quarn_storage::logger
