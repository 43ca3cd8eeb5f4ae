#pragma once
// The pieces of one tool plug-in analysis run: the guard that lets one run per track and plug-in
// go at a time, the audio's content hash, the exchange with the plug-in, and how its outcome
// becomes an attachment record and a reply text.
#include "quarn_json/value.hpp"
#include "quarn_plugins/stdio/discover.hpp"
#include "quarn_plugins/stdio/error.hpp"
#include "quarn_plugins/stdio/proto.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_plugins::tool_plugins_job {

namespace fs = std::filesystem;
using quarn_plugins::stdio::error::StdioError;

// The (track id, plug-in id) pairs whose analysis runs now.
struct RunningSet {
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> pairs; // guarded by mutex
};

// Holds one pair in the running set; dropping it (on every way out of a run) takes it out.
class Job {
public:
    // "tool_plugin_busy: <plug-in id> is already analyzing <track id>" when the pair is taken.
    static std::expected<Job, std::string> take(std::shared_ptr<RunningSet> running,
                                                std::string track_id, std::string plugin_id);
    Job(Job&& other) noexcept = default;
    Job& operator=(Job&&) = delete;
    Job(const Job&) = delete;
    ~Job();

private:
    Job(std::shared_ptr<RunningSet> running, std::string track_id, std::string plugin_id)
        : running_(std::move(running)), track_id_(std::move(track_id)),
          plugin_id_(std::move(plugin_id)) {}
    std::shared_ptr<RunningSet> running_;
    std::string track_id_;
    std::string plugin_id_;
};

// The file's SHA-256 in lower-case hex, hashed on the blocking pool; the input/output error's
// text (or "background task failed").
boost::asio::awaitable<std::expected<std::string, std::string>> sha256_file(fs::path path);

// What the exchange with the plug-in gave.
struct RunOutcome {
    std::expected<quarn_plugins::stdio::proto::AnalyzeResult, StdioError> answer;
    std::string stderr_tail;                  // empty when the run failed before "analyze"
    std::optional<std::string> hello_version; // when the greeting succeeded
};

// Starts the plug-in, greets it, asks "analyze" with the audio file and the out folder, checks
// the report paths, and stops the plug-in. Every request is bounded by `timeout`.
boost::asio::awaitable<RunOutcome> run(quarn_plugins::stdio::discover::Discovered plugin,
                                       fs::path audio, fs::path out_dir,
                                       std::chrono::milliseconds timeout);

// (reply code, attachment code) of a failed exchange.
std::pair<std::string, std::string> classify(const StdioError& error);

// The attachment's summary: six members, each null when the plug-in did not give it (and for a
// number that is not finite).
quarn_json::Value summary(const quarn_plugins::stdio::proto::AnalyzeSummary& s);

// "tool_plugin_<code>: <detail>".
std::string typed(std::string_view code, std::string_view detail);

// The "tool-plugins:list" reply of a scan.
quarn_json::Value list_json(const quarn_plugins::stdio::discover::Discovery& discovery);

} // namespace quarn_plugins::tool_plugins_job
