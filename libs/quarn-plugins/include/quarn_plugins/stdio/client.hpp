#pragma once
// One running stdio tool plug-in, spoken to over its standard input and output: one request, then
// its one response line, starting with "hello". Any failure other than the plug-in's own error
// answer kills the process and leaves the client unusable.
#include "quarn_json/value.hpp"
#include "quarn_plugins/stdio/discover.hpp"
#include "quarn_plugins/stdio/error.hpp"
#include "quarn_plugins/stdio/proto.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace quarn_plugins::stdio::client {

inline constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024; // including the line feed
inline constexpr std::chrono::seconds kTailGrace{2};

class StdioClient {
public:
    // Starts the plug-in, says hello, and checks that it answers with the manifest's id and
    // protocol 1 (HelloMismatch otherwise). On any error the process is already gone.
    static boost::asio::awaitable<std::expected<std::unique_ptr<StdioClient>, error::StdioError>>
    connect(discover::Discovered plugin, std::chrono::milliseconds timeout);

    ~StdioClient();
    StdioClient(const StdioClient&) = delete;
    StdioClient& operator=(const StdioClient&) = delete;

    // One exchange within `timeout`; the "result" of the answer. Requests are numbered "1",
    // "2", ... (the hello is "1"). The client must not be used by two requests at once.
    boost::asio::awaitable<std::expected<quarn_json::Value, error::StdioError>>
    request(std::string verb, quarn_json::Value args, std::chrono::milliseconds timeout);

    // Marks the client unusable, kills the process group, closes its input and waits for it.
    void kill();
    bool usable() const noexcept { return usable_; }
    std::string stderr_tail() const;
    const proto::Hello& hello() const noexcept { return hello_; }

    struct Impl;

private:
    explicit StdioClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    proto::Hello hello_;
    std::uint64_t counter_ = 0;
    bool usable_ = true;
};

} // namespace quarn_plugins::stdio::client
