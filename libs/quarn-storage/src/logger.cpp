#include "quarn_storage/logger.hpp"

#include "quarn_storage/fd.hpp"
#include "quarn_storage/log_file.hpp"

#include "quarn_json/writer.hpp"
#include "text_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <span>

namespace quarn_storage::logger {
namespace {

// Every byte of a line, through the one writer (EINTR and short writes); false on a failure.
bool write_line(int fd, std::string_view line) {
    return !quarn_storage::write_all(fd, std::span<const std::string_view>(&line, 1));
}

} // namespace

std::string format_line(std::string_view ts, LogLevel level, std::string_view message,
                        const Fields& fields) {
    std::vector<std::pair<std::string_view, quarn_json::Value>> members;
    members.reserve(3 + fields.size());
    members.emplace_back("ts", quarn_json::Value(boost::json::string_view(ts)));
    members.emplace_back("level", quarn_json::Value(boost::json::string_view(level_name(level))));
    members.emplace_back("msg", quarn_json::Value(boost::json::string_view(message)));
    for (const auto& [key, value] : fields) {
        bool replaced = false;
        for (auto& m : members) {
            if (m.first == key) {
                m.second = value;
                replaced = true;
                break;
            }
        }
        if (!replaced) members.emplace_back(key, value);
    }
    std::string line = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) line += ',';
        quarn_json::append_string(line, members[i].first);
        line += ':';
        quarn_json::append_value(line, members[i].second, {});
    }
    line += '}';
    return line;
}

Logger::Logger(std::filesystem::path data_dir, bool echo, std::uint64_t max_file_bytes)
    : data_dir_(std::move(data_dir)), echo_(echo), max_file_bytes_(max_file_bytes) {}

Logger::~Logger() = default;

std::shared_ptr<Logger> Logger::create(std::filesystem::path data_dir, bool echo,
                                       std::uint64_t max_file_bytes) {
    return std::shared_ptr<Logger>(new Logger(std::move(data_dir), echo, max_file_bytes));
}

void Logger::info(std::string_view message, const Fields& fields) {
    log(LogLevel::Info, message, fields);
}

void Logger::log(LogLevel level, std::string_view message, const Fields& fields) {
    const std::string ts = detail::text::rfc3339_millis(std::chrono::system_clock::now());
    std::string line = format_line(ts, level, message, fields);
    line += '\n';
    const std::string_view with_lf = line;
    const std::string_view bare = with_lf.substr(0, with_lf.size() - 1);

    if (echo_) (void)write_line(level == LogLevel::Error ? STDERR_FILENO : STDOUT_FILENO, with_lf);

    ErrorHook hook;
    {
        std::lock_guard lock(mutex_);
        inner_.recent.emplace_back(bare);
        ++inner_.seq;
        if (inner_.recent.size() > kRecentLines) inner_.recent.pop_front();
        hook = inner_.error_hook;
    }

    append_to_file(with_lf);

    if (level == LogLevel::Error && hook && *hook) (*hook)();
}

void Logger::append_to_file(std::string_view line_with_lf) {
    std::lock_guard file_lock(file_mutex_);
    const auto open_log = [&]() -> bool {
        auto dir = log_dir();
        if (!dir) return false;
        const std::filesystem::path file = *dir / kLogFile;
        auto opened = log_file::open_append(file);
        if (!opened && opened.error().kind == log_file::OpenError::Kind::Io &&
            opened.error().code == std::errc::no_such_file_or_directory) {
            // The folder went away since it was made: make it again.
            {
                std::lock_guard lock(mutex_);
                inner_.cached_log_dir.reset();
            }
            dir = log_dir();
            if (!dir) return false;
            opened = log_file::open_append(file);
        }
        if (!opened) {
            // A link or a non-regular file where the log goes is never written through. Standard
            // error is all the log has left to say so; once per refusal, not once per line.
            if (opened.error().kind != log_file::OpenError::Kind::Io) {
                std::string notice = "quarn: Core log " + file.string() +
                                     " not written: " + opened.error().display() + "\n";
                if (notice != refusal_) {
                    (void)write_line(STDERR_FILENO, notice);
                    refusal_ = std::move(notice);
                }
            }
            return false;
        }
        refusal_.clear();
        fd_ = std::move(*opened);
        return true;
    };
    const auto close_log = [&] { fd_ = {}; };

    if (fd_) {
        struct stat st {};
        // A log file removed or renamed by someone else is not written into any more.
        if (::fstat(fd_.get(), &st) != 0 || st.st_nlink == 0) close_log();
    }
    if (!fd_ && !open_log()) return;

    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) + line_with_lf.size() > max_file_bytes_) {
        const std::filesystem::path dir = data_dir_ / kLogFolder;
        close_log();
        std::error_code ec;
        std::filesystem::rename(dir / kLogFile, dir / kRotatedLogFile, ec);
        if (!open_log()) return;
    }
    if (!write_line(fd_.get(), line_with_lf)) close_log(); // reopened at the next event
}

std::expected<std::filesystem::path, std::error_code> Logger::log_dir() {
    {
        std::lock_guard lock(mutex_);
        if (inner_.cached_log_dir) return *inner_.cached_log_dir;
    }
    std::filesystem::path dir = data_dir_ / kLogFolder;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
    std::lock_guard lock(mutex_);
    inner_.cached_log_dir = dir;
    return dir;
}

std::pair<std::vector<std::string>, std::uint64_t> Logger::events_since(std::uint64_t seq) const {
    std::lock_guard lock(mutex_);
    const std::uint64_t wanted = seq > inner_.seq ? 0 : inner_.seq - seq;
    const std::size_t held = inner_.recent.size();
    const std::size_t skip = wanted >= held ? 0 : held - static_cast<std::size_t>(wanted);
    std::vector<std::string> out(inner_.recent.begin() + static_cast<std::ptrdiff_t>(skip),
                                 inner_.recent.end());
    return {std::move(out), inner_.seq};
}

std::vector<std::string> Logger::recent_events() const {
    std::lock_guard lock(mutex_);
    return {inner_.recent.begin(), inner_.recent.end()};
}

void Logger::set_error_hook(ErrorHook hook) {
    ErrorHook previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(inner_.error_hook, std::move(hook));
    }
    // `previous` is released here, outside the lock.
}

void Logger::set_error_hook(std::function<void()> hook) {
    set_error_hook(hook ? std::make_shared<const std::function<void()>>(std::move(hook))
                        : ErrorHook());
}

std::optional<LogLevel> level_of(LogLevel level, std::string_view target) {
    switch (level) {
    case LogLevel::Trace:
        return std::nullopt;
    case LogLevel::Debug:
        if (target.starts_with("quarn")) return LogLevel::Debug;
        return std::nullopt;
    case LogLevel::Info:
    case LogLevel::Warn:
    case LogLevel::Error:
        return level;
    }
    return std::nullopt;
}

namespace {
thread_local bool t_logging = false;
}

void LogLayer::event(LogLevel level, std::string_view target, std::string_view message,
                     const Fields& fields) {
    const auto logged = level_of(level, target);
    if (!logged || t_logging) return;
    struct Flag {
        Flag() { t_logging = true; }
        ~Flag() { t_logging = false; }
    } flag;
    logger_->log(*logged, message, fields);
}

} // namespace quarn_storage::logger
