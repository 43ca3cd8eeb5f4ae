#pragma once
// Adapter weights from the network: one pinned file at a time, refused unless its byte count and
// SHA-256 equal the reviewed values, and the install of a curated offer, which downloads its
// files into a temporary folder and imports them.
#include "quarn_adapters/error.hpp"
#include "quarn_adapters/offers.hpp"
#include "quarn_adapters/store.hpp"
#include "quarn_contract/adapters.hpp"
#include "quarn_storage/http/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_adapters::download {

namespace fs = std::filesystem;
using error::AdapterError;

// The largest file any adapter download accepts, inclusive (1 GiB).
inline constexpr std::uint64_t kMaxDownloadBytes = 1073741824;

// One reviewed file: where it is, what it must hash to and how long it must be.
struct PinnedSource {
    std::string url;
    std::string sha256; // 64 lower-case hexadecimal digits
    std::uint64_t bytes = 0;
};

// The head of a GET and its body, read chunk by chunk.
struct DownloadResponse {
    std::uint16_t status = 0;
    std::optional<std::string> content_length; // the raw "content-length" value
    std::unique_ptr<quarn_storage::http::types::HttpBody> body;
};

// The network side of downloads; shared between tasks. Errors are the texts the page shows.
// `expected_bytes` is the pinned size, which bounds how long the whole transfer may take.
class DownloadTransport {
public:
    virtual ~DownloadTransport() = default;
    virtual boost::asio::awaitable<std::expected<DownloadResponse, std::string>>
    get(std::string url, std::uint64_t expected_bytes) = 0;
};

// A transport failure as a browser fetch reports it: "This operation was aborted" for a time-out,
// otherwise "fetch failed: " and the transport's text.
std::string fetch_error_text(const quarn_storage::http::types::HttpError& error);

// The last "/"-separated segment once trailing "/" are dropped.
std::string basename(std::string_view path);

// The decimal integer prefix of the text, as the renderer's parseInt(text, 10) reads it.
std::optional<double> js_parse_int(std::string_view text);

// (bytes of this file received so far, the pinned size)
using FileProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Streams the pinned file into `target`, which must not exist yet. On failure the partly written
// file is left for the caller, who always downloads into a folder it removes.
boost::asio::awaitable<std::expected<std::uint64_t, AdapterError>>
download_adapter_file(DownloadTransport& transport, PinnedSource source, fs::path target,
                      FileProgress progress);

using InstallProgress =
    std::function<void(const quarn_contract::adapters::AdapterInstallProgress&)>;

// Looks the offer up in `catalog`, refuses it unless acknowledged, downloads its files into a
// fresh "adapter-download-" folder of `working_folder` and imports them; the folder is removed
// whatever the outcome.
boost::asio::awaitable<std::expected<quarn_contract::adapters::ImportedAdapterRecord, AdapterError>>
install_adapter_offer(const library::AdapterLibrary& library, DownloadTransport& transport,
                      const offers::OfferCatalog& catalog, std::string offer_id, bool acknowledged,
                      fs::path working_folder, InstallProgress progress);

// The same over the built-in catalogue.
boost::asio::awaitable<std::expected<quarn_contract::adapters::ImportedAdapterRecord, AdapterError>>
install_adapter_offer(const library::AdapterLibrary& library, DownloadTransport& transport,
                      std::string offer_id, bool acknowledged, fs::path working_folder,
                      InstallProgress progress);

} // namespace quarn_adapters::download
