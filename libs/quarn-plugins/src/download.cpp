#include "quarn_plugins/download.hpp"

#include "quarn_json/number.hpp"
#include "quarn_plugins/log.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"

#include "quarn_async/blocking.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <variant>

namespace quarn_plugins::download {
namespace {

namespace asio = boost::asio;
using quarn_sdk::manifest::PluginAsset;
using Kind = SourceError::Kind;

constexpr std::string_view kTarget = "quarn_plugins::download";
// Received bytes are written and hashed on the blocking pool in batches of this size.
constexpr std::size_t kBatchBytes = 1 << 20;

quarn_json::Value text(std::string_view s) {
    return quarn_json::Value(quarn_json::String(s));
}

std::string declared_text(double bytes) {
    return quarn_json::js_number_to_string(bytes);
}

struct Aborted {};
struct TimedOut {};
template <class T> using Raced = std::variant<Aborted, TimedOut, T>;

// Waits for `op` limited to `limit`, unless the signal fires first; a fired signal wins.
template <class T>
asio::awaitable<Raced<T>> race(const std::optional<CancelSignal>& cancel,
                               std::chrono::milliseconds limit, asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    if (cancel::is_cancelled(cancel)) co_return Aborted{};
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto signal = cancel::wait_cancelled(cancel);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(signal) || (std::move(op) || std::move(expiry)));
    if (outcome.index() == 0 || cancel::is_cancelled(cancel)) co_return Aborted{};
    auto& inner = std::get<1>(outcome);
    if (inner.index() == 1) co_return TimedOut{};
    co_return std::move(std::get<0>(inner));
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

std::error_code last_error() {
    return {errno, std::system_category()};
}

// The temporary file and what of it is known good: `committed` bytes written and hashed.
struct SourceState {
    quarn_storage::hash::Hasher hasher;
    std::uint64_t committed = 0;
    std::uint32_t attempt = 1;

    void restart() {
        hasher = quarn_storage::hash::Hasher();
        committed = 0;
    }
};

// Writes and hashes one batch; the descriptor stays open. Runs on the blocking pool.
struct BatchWrite {
    int fd;
    std::string bytes;
    quarn_storage::hash::Hasher* hasher;

    std::error_code operator()() {
        if (auto written = quarn_storage::write_all(fd, std::as_bytes(std::span(bytes))))
            return written;
        hasher->update(bytes);
        return {};
    }
};

class Download {
public:
    Download(AssetFetcher& fetcher, const PluginAsset& asset, std::filesystem::path part,
             DownloadOptions& options)
        : fetcher_(fetcher), asset_(asset), part_(std::move(part)), options_(options),
          timeout_(options.timeout.value_or(kDefaultTimeout)),
          attempts_(options.attempts.value_or(kDefaultAttempts)),
          total_(declared_total(asset.bytes)),
          unknown_cap_(options.unknown_size_cap.value_or(kUnknownSizeCap)) {}

    // One source, with its retries.
    asio::awaitable<std::optional<SourceError>> attempt_source(const std::string& url) {
        SourceState state;
        for (;;) {
            auto failure = co_await stream_source(url, state);
            if (!failure) co_return std::nullopt;
            if (cancel::is_cancelled(options_.cancel)) co_return SourceError{Kind::Aborted, {}};
            if (failure->kind != Kind::Transient || state.attempt >= attempts_) co_return failure;
            log::emit(log::LogLevel::Warn, kTarget, "asset stream interrupted, resuming",
                      {{"path", text(asset_.path)},
                       {"received", quarn_json::Value(state.committed)},
                       {"attempt", quarn_json::Value(static_cast<std::uint64_t>(state.attempt))},
                       {"error", text(failure->message())}});
            const std::chrono::milliseconds pause = kRetryStep * state.attempt;
            if (options_.sleep)
                co_await options_.sleep(pause);
            else
                co_await timer_sleep(pause);
            ++state.attempt;
        }
    }

private:
    // One HTTP request; on return `state.committed` is what the temporary file holds.
    asio::awaitable<std::optional<SourceError>> stream_source(const std::string& url,
                                                              SourceState& state) {
        const std::optional<std::uint64_t> resume =
            state.committed > 0 ? std::optional(state.committed) : std::nullopt;
        auto request = fetcher_.fetch(url, resume);
        auto head = co_await race(options_.cancel, timeout_, std::move(request));
        if (std::holds_alternative<Aborted>(head)) co_return SourceError{Kind::Aborted, {}};
        if (std::holds_alternative<TimedOut>(head))
            co_return SourceError{Kind::Transient, "idle timeout"};
        auto& fetched = std::get<2>(head);
        if (!fetched) co_return SourceError{Kind::Transient, fetched.error().text};
        FetchResponse& response = *fetched;
        if (response.status < 200 || response.status > 299)
            co_return SourceError{
                Kind::Final, fmt::format("{} {} for {}", response.status, response.reason, url)};
        // The server ignored the range: start the file over.
        if (response.status != 206 && state.committed > 0) state.restart();

        const bool append = state.committed > 0;
        auto open_part = [path = part_, append]() -> std::expected<int, std::error_code> {
            // A fresh start drops what an earlier try of this download wrote and creates the file
            // anew, so nothing planted under the name is written through.
            if (!append && ::unlink(path.c_str()) != 0 && errno != ENOENT)
                return std::unexpected(last_error());
            const int flags =
                O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_CREAT | O_EXCL);
            const int fd = ::open(path.c_str(), flags, 0666);
            if (fd < 0) return std::unexpected(last_error());
            return fd;
        };
        std::expected<int, std::error_code> opened;
        try {
            opened = co_await quarn_async::run_blocking(std::move(open_part));
        } catch (const std::exception&) {
            co_return SourceError{Kind::Transient, "background task failed"};
        }
        if (!opened) co_return SourceError{Kind::Transient, opened.error().message()};
        quarn_storage::UniqueFd written(*opened);
        const int fd = written.get();

        std::optional<SourceError> pump_failure = co_await pump_body(response, state, fd);
        // Whatever ended the pump, what was received so far goes to the file first.
        std::error_code flush_error = co_await flush(fd, state);
        if (auto closed = written.close(); closed && !flush_error) flush_error = closed;
        if (pump_failure) {
            if (flush_error) state.restart(); // the file no longer matches what was counted
            co_return pump_failure;
        }
        if (flush_error) {
            state.restart();
            co_return SourceError{Kind::Transient, flush_error.message()};
        }
        const std::string digest = state.hasher.finish_hex();
        if (auto mismatch = verify_download(asset_, state.committed, digest)) {
            co_return SourceError{Kind::Final, std::move(*mismatch)};
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<SourceError>> pump_body(FetchResponse& response,
                                                          SourceState& state, int fd) {
        if (!response.body) co_return std::nullopt;
        for (;;) {
            auto next = response.body->chunk();
            auto piece = co_await race(options_.cancel, timeout_, std::move(next));
            if (std::holds_alternative<Aborted>(piece)) co_return SourceError{Kind::Aborted, {}};
            if (std::holds_alternative<TimedOut>(piece)) {
                response.body.reset(); // abandon the transfer
                co_return SourceError{Kind::Transient, "idle timeout"};
            }
            auto& chunk = std::get<2>(piece);
            if (!chunk) co_return SourceError{Kind::Transient, chunk.error().display()};
            if (!*chunk) co_return std::nullopt;
            const std::string& bytes = **chunk;
            const std::uint64_t received = state.committed + pending_.size();
            const std::uint64_t new_total = received + bytes.size();
            const bool overflow = new_total < received;
            if (asset_.bytes != 0 && (overflow || static_cast<double>(new_total) > asset_.bytes)) {
                co_return SourceError{Kind::Final, "oversized stream for " + asset_.path +
                                                       ": exceeds declared " +
                                                       declared_text(asset_.bytes) + " bytes"};
            }
            if (asset_.bytes == 0 && (overflow || new_total > unknown_cap_)) {
                co_return SourceError{Kind::Final, "oversized stream for " + asset_.path +
                                                       ": exceeds " + std::to_string(unknown_cap_) +
                                                       " bytes for an asset of unknown size"};
            }
            pending_ += bytes;
            if (pending_.size() >= kBatchBytes) {
                if (auto ec = co_await flush(fd, state); ec) {
                    state.restart();
                    co_return SourceError{Kind::Transient, ec.message()};
                }
            }
            if (options_.progress) options_.progress({asset_.path, new_total, total_});
        }
    }

    // Writes and hashes the pending bytes; on failure nothing of them counts.
    asio::awaitable<std::error_code> flush(int fd, SourceState& state) {
        if (pending_.empty()) co_return std::error_code{};
        BatchWrite batch{fd, std::move(pending_), &state.hasher};
        pending_.clear();
        const std::size_t n = batch.bytes.size();
        std::error_code ec;
        try {
            ec = co_await quarn_async::run_blocking(std::move(batch));
        } catch (const std::exception&) {
            ec = std::make_error_code(std::errc::io_error);
        }
        if (!ec) state.committed += n;
        co_return ec;
    }

    AssetFetcher& fetcher_;
    const PluginAsset& asset_;
    std::filesystem::path part_;
    DownloadOptions& options_;
    std::chrono::milliseconds timeout_;
    std::uint32_t attempts_;
    std::uint64_t total_;
    std::uint64_t unknown_cap_;
    std::string pending_;
};

} // namespace

std::string SourceError::message() const {
    return kind == Kind::Aborted ? std::string("This operation was aborted") : text;
}

std::uint64_t declared_total(double bytes) {
    if (!(bytes >= 0) || bytes != std::floor(bytes) || bytes >= 18446744073709551616.0) return 0;
    return static_cast<std::uint64_t>(bytes);
}

std::optional<std::string> verify_download(const PluginAsset& asset, std::uint64_t received,
                                           std::string_view digest_hex) {
    if (asset.bytes != 0) {
        const bool whole = asset.bytes > 0 && asset.bytes == std::floor(asset.bytes) &&
                           asset.bytes < 18446744073709551616.0;
        if (!whole || static_cast<std::uint64_t>(asset.bytes) != received)
            return "size mismatch for " + asset.path + ": expected " + declared_text(asset.bytes) +
                   ", got " + std::to_string(received);
    }
    if (digest_hex != asset.sha256)
        return "sha256 mismatch for " + asset.path + ": expected " + asset.sha256 + ", got " +
               std::string(digest_hex);
    return std::nullopt;
}

boost::asio::awaitable<Result<void>> download_asset(AssetFetcher& fetcher, const PluginAsset& asset,
                                                    std::filesystem::path destination,
                                                    DownloadOptions options) {
    if (cancel::is_cancelled(options.cancel))
        co_return std::unexpected(PluginError::download_cancelled(asset.path));
    std::error_code ec;
    if (destination.has_parent_path()) {
        std::filesystem::create_directories(destination.parent_path(), ec);
        if (ec) co_return error::io_failure(ec);
    }
    // Each download has its own temporary beside the destination; what a download that died
    // left there under that naming goes first.
    quarn_storage::atomic::sweep_temporaries(destination);
    const std::filesystem::path part = quarn_storage::atomic::tmp_sibling(destination, true);

    std::string cause = "undefined";
    for (const auto& source : asset.sources) {
        Download download(fetcher, asset, part, options);
        auto failure = co_await download.attempt_source(source.url);
        if (!failure) {
            std::filesystem::rename(part, destination, ec);
            if (ec) {
                ::unlink(part.c_str());
                co_return error::io_failure(ec);
            }
            co_return Result<void>{};
        }
        cause = failure->message();
        ::unlink(part.c_str());
        if (cancel::is_cancelled(options.cancel))
            co_return std::unexpected(PluginError::download_cancelled(asset.path));
        log::emit(log::LogLevel::Warn, kTarget, "asset source failed",
                  {{"path", text(asset.path)},
                   {"kind", text(quarn_json::tag_of(source.kind))},
                   {"error", text(cause)}});
    }
    co_return std::unexpected(PluginError::all_sources_failed(asset.path, std::move(cause)));
}

} // namespace quarn_plugins::download
