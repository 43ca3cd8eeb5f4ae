#include "quarn_plugins/stdio/verbs.hpp"

#include "quarn_json/utf8.hpp"

#include <filesystem>

namespace quarn_plugins::stdio::verbs {
namespace {

using error::StdioError;

// Component by component under `out_dir` as sent, and no ".." anywhere in the text.
bool under(std::string_view path, std::string_view out_dir) {
    if (path.find("..") != std::string_view::npos) return false;
    const std::filesystem::path p(path);
    const std::filesystem::path root(out_dir);
    auto r = root.begin();
    auto i = p.begin();
    for (; r != root.end(); ++r, ++i) {
        if (r->empty() && std::next(r) == root.end()) break; // a trailing separator
        if (i == p.end() || *r != *i) return false;
    }
    return true;
}

} // namespace

boost::asio::awaitable<std::expected<proto::AnalyzeResult, StdioError>>
analyze(client::StdioClient& client, std::string file, std::string out_dir,
        std::chrono::milliseconds timeout) {
    if (!quarn_json::utf8::is_valid(file) || !quarn_json::utf8::is_valid(out_dir))
        co_return std::unexpected(StdioError::bad_response("analyze paths are not valid UTF-8"));
    quarn_json::Object args;
    args.emplace("file", quarn_json::String(file));
    args.emplace("outDir", quarn_json::String(out_dir));
    auto asking = client.request("analyze", quarn_json::Value(std::move(args)), timeout);
    auto result = co_await std::move(asking);
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto answer = quarn_json::from_value<proto::AnalyzeResult>(*result);
    if (!answer)
        co_return std::unexpected(
            StdioError::bad_response("analyze result: " + answer.error().display()));
    if (!under(answer->report_json, out_dir))
        co_return std::unexpected(StdioError::report_outside(answer->report_json));
    if (!under(answer->report_md, out_dir))
        co_return std::unexpected(StdioError::report_outside(answer->report_md));
    co_return std::move(*answer);
}

} // namespace quarn_plugins::stdio::verbs
