#pragma once
// The verbs the Core sends to stdio tool plug-ins.
#include "quarn_plugins/stdio/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace quarn_plugins::stdio::verbs {

// "analyze" with {"file", "outDir"}: the answer's report paths must lie under the output folder
// as sent, component by component, and hold no ".." anywhere (ReportOutside otherwise;
// report_json is tested first). A path that is not UTF-8 is refused before anything is sent.
boost::asio::awaitable<std::expected<proto::AnalyzeResult, error::StdioError>>
analyze(client::StdioClient& client, std::string file, std::string out_dir,
        std::chrono::milliseconds timeout);

} // namespace quarn_plugins::stdio::verbs
