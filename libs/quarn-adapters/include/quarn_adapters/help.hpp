#pragma once
// The help text of the engine executable a compatibility proof verified: the executable run once
// with "--help" from its version folder, its two outputs read side by side under a byte bound,
// the whole run under a time limit. It touches no engine sidecar and no file.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarn_adapters::help {

namespace fs = std::filesystem;

// Bytes kept per output stream and of the help text.
inline constexpr std::size_t kHelpLimit = 65536;
inline constexpr std::chrono::milliseconds kHelpTimeLimit{30'000};
inline constexpr std::string_view kHelpFailed = "ACE-Step --help failed: ";
inline constexpr std::string_view kHelpTimedOut = "the engine did not answer --help in time";

// The first kHelpLimit bytes as UTF-8, every invalid sequence (a character cut at the limit
// too) replaced by U+FFFD.
std::string bounded_help(std::string_view bytes);

// Runs `executable --help` in `version_dir` with an empty standard input; the help text (the
// standard output, a line feed, the standard error) after a clean exit, else an error text: the
// failure prefix with the standard error, or the time-out text. An output past its bound kills
// the process at once. `time_limit` is for tests; the run always uses kHelpTimeLimit.
std::expected<std::string, std::string>
capture_help_blocking(const fs::path& version_dir, const fs::path& executable,
                      std::chrono::milliseconds time_limit = kHelpTimeLimit);
boost::asio::awaitable<std::expected<std::string, std::string>>
capture_help(fs::path version_dir, fs::path executable,
             std::chrono::milliseconds time_limit = kHelpTimeLimit);

} // namespace quarn_adapters::help
