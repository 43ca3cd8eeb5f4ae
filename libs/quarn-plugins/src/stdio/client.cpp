#include "quarn_plugins/stdio/client.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_plugins/stdio/spawn.hpp"
#include "quarn_plugins/zip_guard.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <variant>

namespace quarn_plugins::stdio::client {

namespace asio = boost::asio;
using error::StdioError;

struct StdioClient::Impl {
    std::unique_ptr<spawn::Child> child;
    asio::local::stream_protocol::socket in;
    asio::posix::stream_descriptor out;
    std::string buffer; // bytes read ahead of the current line
    std::string scratch = std::string(spawn::kPipeBuffer, '\0');

    Impl(std::unique_ptr<spawn::Child> c, asio::any_io_executor executor)
        : child(std::move(c)), in(executor), out(executor) {
        in.assign(asio::local::stream_protocol(), child->take_stdin());
        out.assign(child->take_stdout());
    }

    // One line (its line feed removed), or none at the end of the stream, or an error.
    struct Line {
        std::optional<std::string> text;
    };
    asio::awaitable<std::expected<Line, StdioError>> read_line() {
        std::size_t searched = 0;
        for (;;) {
            const std::size_t lf = buffer.find('\n', searched);
            if (lf != std::string::npos && lf < kMaxLineBytes) {
                std::string line = buffer.substr(0, lf);
                buffer.erase(0, lf + 1);
                if (!quarn_json::utf8::is_valid(line))
                    co_return std::unexpected(StdioError::io("stream did not contain valid UTF-8"));
                co_return Line{std::move(line)};
            }
            if (buffer.size() >= kMaxLineBytes)
                co_return std::unexpected(StdioError::bad_response("response line over 4 MiB"));
            searched = buffer.size();
            boost::system::error_code ec;
            auto read = out.async_read_some(asio::buffer(scratch),
                                            asio::redirect_error(asio::use_awaitable, ec));
            const std::size_t n = co_await std::move(read);
            if (ec == asio::error::eof) {
                if (buffer.empty()) co_return Line{};
                std::string line = std::move(buffer);
                buffer.clear();
                if (!quarn_json::utf8::is_valid(line))
                    co_return std::unexpected(StdioError::io("stream did not contain valid UTF-8"));
                co_return Line{std::move(line)};
            }
            if (ec) co_return std::unexpected(StdioError::io(ec.message()));
            buffer.append(scratch.data(), n);
        }
    }

    asio::awaitable<std::expected<Line, StdioError>> exchange(std::string request) {
        boost::system::error_code ec;
        auto write = asio::async_write(in, asio::buffer(request),
                                       asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(write);
        if (ec) co_return std::unexpected(StdioError::io(ec.message()));
        co_return co_await read_line();
    }

    void kill() {
        if (!child) return;
        if (child->kill()) {
            boost::system::error_code ignored;
            in.close(ignored);
            child->reap();
        }
    }
};

StdioClient::StdioClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StdioClient::~StdioClient() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->in.close(ignored);
    impl_->out.close(ignored);
    impl_->child.reset(); // kills and reaps
}

void StdioClient::kill() {
    usable_ = false;
    impl_->kill();
}

std::string StdioClient::stderr_tail() const {
    return impl_->child->tail().text();
}

asio::awaitable<std::expected<quarn_json::Value, StdioError>>
StdioClient::request(std::string verb, quarn_json::Value args, std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    if (!usable_) co_return std::unexpected(StdioError::poisoned());
    const std::string id = std::to_string(++counter_);
    const std::string line = proto::request_line(id, verb, args);

    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto exchange = impl_->exchange(line);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(exchange) || std::move(expiry));
    std::expected<quarn_json::Value, StdioError> result;
    if (outcome.index() == 1) {
        result =
            std::unexpected(StdioError::timeout(verb, static_cast<std::uint64_t>(timeout.count())));
    } else {
        auto& read = std::get<0>(outcome);
        if (!read) {
            result = std::unexpected(std::move(read.error()));
        } else if (!read->text) {
            co_await impl_->child->tail().wait_done(kTailGrace);
            result = std::unexpected(StdioError::exited(verb, stderr_tail()));
        } else {
            result = proto::decode(*read->text, id);
        }
    }
    if (!result && result.error().kind() != StdioError::Kind::Plugin) kill();
    co_return result;
}

asio::awaitable<std::expected<std::unique_ptr<StdioClient>, StdioError>>
StdioClient::connect(discover::Discovered plugin, std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    auto child = spawn::spawn_child(plugin, executor);
    if (!child) co_return std::unexpected(std::move(child.error()));
    std::unique_ptr<StdioClient> client(
        new StdioClient(std::make_unique<Impl>(std::move(*child), executor)));
    auto greeting = client->request("hello", quarn_json::Value(quarn_json::Object{}), timeout);
    auto result = co_await std::move(greeting);
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto hello = proto::read_hello(*result);
    if (!hello)
        co_return std::unexpected(
            StdioError::bad_response("hello result: " + hello.error().display()));
    if (hello->protocol != 1 || hello->plugin_id != plugin.manifest.id) {
        client->kill();
        co_return std::unexpected(
            StdioError::hello_mismatch("plugin_id " + zip_guard::quoted(hello->plugin_id) +
                                       " protocol " + std::to_string(hello->protocol) + " (want " +
                                       zip_guard::quoted(plugin.manifest.id) + ", 1)"));
    }
    client->hello_ = std::move(*hello);
    co_return client;
}

} // namespace quarn_plugins::stdio::client
