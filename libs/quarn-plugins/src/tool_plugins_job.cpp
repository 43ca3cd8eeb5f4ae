#include "quarn_plugins/tool_plugins_job.hpp"

#include "quarn_json/number.hpp"
#include "quarn_plugins/stdio/client.hpp"
#include "quarn_plugins/stdio/verbs.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/utf8.hpp"

#include <cmath>

namespace quarn_plugins::tool_plugins_job {

namespace {

using quarn_plugins::stdio::client::StdioClient;
using quarn_plugins::stdio::error::ErrorCode;
using Kind = StdioError::Kind;

quarn_json::Value number_or_null(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return quarn_json::json_number(*v);
}

template <class T> quarn_json::Value text_or_null(const std::optional<T>& v) {
    if (!v) return nullptr;
    return quarn_json::Value(quarn_json::String(*v));
}

std::string plugin_code(const ErrorCode& code) {
    switch (code.kind()) {
    case ErrorCode::Kind::BadRequest:
        return "bad_request";
    case ErrorCode::Kind::BadArgs:
        return "bad_args";
    case ErrorCode::Kind::UnsupportedProtocol:
        return "unsupported_protocol";
    case ErrorCode::Kind::UnknownVerb:
        return "unknown_verb";
    case ErrorCode::Kind::AnalysisFailed:
        return "analysis_failed";
    case ErrorCode::Kind::WriteFailed:
        return "write_failed";
    case ErrorCode::Kind::Other:
        break;
    }
    return code.other();
}

// A path as text: as it is when it is UTF-8, else with the broken bytes replaced (only ever
// shown, never used to reach a file).
std::string path_text(const fs::path& p) {
    return quarn_storage::utf8::lossy(p.native());
}

} // namespace

std::expected<Job, std::string> Job::take(std::shared_ptr<RunningSet> running, std::string track_id,
                                          std::string plugin_id) {
    {
        std::lock_guard lock(running->mutex);
        if (!running->pairs.emplace(track_id, plugin_id).second)
            return std::unexpected(typed("busy", plugin_id + " is already analyzing " + track_id));
    }
    return Job(std::move(running), std::move(track_id), std::move(plugin_id));
}

Job::~Job() {
    if (!running_) return;
    std::lock_guard lock(running_->mutex);
    running_->pairs.erase({track_id_, plugin_id_});
}

boost::asio::awaitable<std::expected<std::string, std::string>> sha256_file(fs::path path) {
    std::optional<quarn_storage::hash::HashResult> hashed;
    try {
        auto hashing = quarn_storage::hash::sha256_file(std::move(path));
        hashed.emplace(co_await std::move(hashing));
    } catch (...) {
        co_return std::unexpected(std::string("background task failed"));
    }
    if (!*hashed) co_return std::unexpected(hashed->error().display());
    co_return std::move((*hashed)->digest);
}

boost::asio::awaitable<RunOutcome> run(quarn_plugins::stdio::discover::Discovered plugin,
                                       fs::path audio, fs::path out_dir,
                                       std::chrono::milliseconds timeout) {
    RunOutcome outcome{std::unexpected(StdioError::io("not started")), {}, std::nullopt};
    auto connecting = StdioClient::connect(std::move(plugin), timeout);
    auto connected = co_await std::move(connecting);
    if (!connected) {
        outcome.answer = std::unexpected(std::move(connected.error()));
        co_return outcome;
    }
    std::unique_ptr<StdioClient> client = std::move(*connected);
    outcome.hello_version = client->hello().version;
    auto asking =
        quarn_plugins::stdio::verbs::analyze(*client, audio.string(), out_dir.string(), timeout);
    outcome.answer = co_await std::move(asking);
    outcome.stderr_tail = client->stderr_tail();
    client.reset(); // the plug-in goes with its client
    co_return outcome;
}

std::pair<std::string, std::string> classify(const StdioError& error) {
    switch (error.kind()) {
    case Kind::Timeout:
        return {"timeout", "timeout"};
    case Kind::Exited:
        return {"failed", "exited"};
    case Kind::HelloMismatch:
        return {"failed", "handshake"};
    case Kind::Plugin:
        return {"error", plugin_code(error.code())};
    default:
        break;
    }
    return {"failed", "transport"};
}

quarn_json::Value summary(const quarn_plugins::stdio::proto::AnalyzeSummary& s) {
    quarn_json::Object o;
    o.emplace("integratedLufs", number_or_null(s.integrated_lufs));
    o.emplace("truePeakDbtp", number_or_null(s.true_peak_dbtp));
    o.emplace("worstSeverity", text_or_null(s.worst_severity));
    o.emplace("findings", s.findings ? quarn_json::Value(*s.findings) : quarn_json::Value(nullptr));
    o.emplace("tempoBpm", number_or_null(s.tempo_bpm));
    o.emplace("key", text_or_null(s.key));
    return quarn_json::Value(std::move(o));
}

std::string typed(std::string_view code, std::string_view detail) {
    std::string out = "tool_plugin_";
    out += code;
    out += ": ";
    out += detail;
    return out;
}

quarn_json::Value list_json(const quarn_plugins::stdio::discover::Discovery& discovery) {
    quarn_json::Array plugins;
    for (const auto& p : discovery.plugins) {
        quarn_json::Array capabilities;
        for (const auto& c : p.manifest.capabilities) {
            quarn_json::Array applies;
            for (const auto& a : c.applies_to)
                applies.emplace_back(quarn_json::String(a));
            quarn_json::Object cap;
            cap.emplace("verb", quarn_json::String(c.verb));
            cap.emplace("title", quarn_json::String(c.title));
            cap.emplace("appliesTo", std::move(applies));
            cap.emplace("attachmentKind", text_or_null(c.attachment_kind()));
            capabilities.emplace_back(std::move(cap));
        }
        quarn_json::Object o;
        o.emplace("id", quarn_json::String(p.manifest.id));
        o.emplace("name", quarn_json::String(p.manifest.name));
        o.emplace("version", quarn_json::String(p.manifest.version));
        o.emplace("capabilities", std::move(capabilities));
        plugins.emplace_back(std::move(o));
    }
    quarn_json::Array skipped;
    for (const auto& s : discovery.skipped) {
        quarn_json::Object o;
        o.emplace("path", quarn_json::String(path_text(s.path)));
        o.emplace("reason", quarn_json::String(quarn_storage::utf8::lossy(s.reason)));
        skipped.emplace_back(std::move(o));
    }
    quarn_json::Object reply;
    reply.emplace("plugins", std::move(plugins));
    reply.emplace("skipped", std::move(skipped));
    return quarn_json::Value(std::move(reply));
}

} // namespace quarn_plugins::tool_plugins_job
