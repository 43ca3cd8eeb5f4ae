#pragma once
// One asset file of a pack, from the internet to a destination path: sources tried in order,
// interrupted transfers resumed with a byte range, the body capped at the declared size, size
// and SHA-256 verified before the file gets its name, cancellable at any wait, progress after
// every chunk. Bytes go to a temporary of the download's own beside the destination
// ("<destination>.<uuid>.tmp"); only a verified file is renamed into place.
#include "quarn_plugins/cancel.hpp"
#include "quarn_plugins/error.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_storage/http/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn_plugins::download {

// A response of any status. The body is read one chunk at a time and ends with no chunk.
struct FetchResponse {
    std::uint16_t status = 0;
    std::string reason; // the status's standard phrase, empty for an unknown status
    std::unique_ptr<quarn_storage::http::types::HttpBody> body;
};

struct FetchError {
    std::string text;
};

// The network side of downloads; shared between tasks.
class AssetFetcher {
public:
    virtual ~AssetFetcher() = default;
    // GET of the address; with `resume_from`, only the bytes from that offset on.
    virtual boost::asio::awaitable<std::expected<FetchResponse, FetchError>>
    fetch(std::string url, std::optional<std::uint64_t> resume_from) = 0;
};

struct DownloadProgress {
    std::string path;           // the asset's path
    std::uint64_t received = 0; // bytes of this asset written so far under the current source
    std::uint64_t total = 0;    // the declared size when it is a whole number, else 0
};

// How the pause between two tries of a source is taken (tests record it instead of waiting).
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

inline constexpr std::uint32_t kDefaultAttempts = 4;
inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
inline constexpr std::chrono::milliseconds kRetryStep{150};
// The most an asset without a declared size (0) may send: every body read has a bound.
inline constexpr std::uint64_t kUnknownSizeCap = std::uint64_t{64} << 30;

struct DownloadOptions {
    std::optional<std::uint32_t> attempts;            // tries per source; 4 when absent
    std::optional<std::chrono::milliseconds> timeout; // every single network wait; 30 s
    std::function<void(const DownloadProgress&)> progress;
    std::optional<CancelSignal> cancel;
    Sleeper sleep;                                 // empty: a timer on the download's executor
    std::optional<std::uint64_t> unknown_size_cap; // kUnknownSizeCap when absent
};

// The outcome of one failed try.
struct SourceError {
    enum class Kind : std::uint8_t {
        Final,     // the source is given up at once (status, oversized body, size or digest)
        Transient, // the try may be repeated (network, time-out, file)
        Aborted,   // the cancel signal fired
    };
    Kind kind = Kind::Transient;
    std::string text;

    // The text, or "This operation was aborted".
    std::string message() const;
};

// The declared size as a whole number of bytes, when it is one (0 otherwise).
std::uint64_t declared_total(double bytes);

// The final texts of the two checks, given what one source delivered: "size mismatch for <path>:
// expected <declared>, got <received>" (only when a size is declared), then "sha256 mismatch for
// <path>: expected <sha256>, got <digest>". None when both pass.
std::optional<std::string> verify_download(const quarn_sdk::manifest::PluginAsset& asset,
                                           std::uint64_t received, std::string_view digest_hex);

// Creates the destination's folder, removes the temporaries an earlier download of the
// destination left, tries the sources in order and renames the verified temporary to the
// destination; a failed download leaves no temporary. Errors: DownloadCancelled, AllSourcesFailed
// (the last source's cause; "undefined" for an asset without sources), Io.
boost::asio::awaitable<Result<void>> download_asset(AssetFetcher& fetcher,
                                                    const quarn_sdk::manifest::PluginAsset& asset,
                                                    std::filesystem::path destination,
                                                    DownloadOptions options);

} // namespace quarn_plugins::download
