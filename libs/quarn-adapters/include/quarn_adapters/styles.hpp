#pragma once
// The community styles: the signed trainings index, fetched and verified, kept on disk as the
// last verified copy, served from memory for 15 minutes, with the view the styles screen shows
// and the download of one training's adapter into the library.
#include "quarn_adapters/download.hpp"
#include "quarn_adapters/store.hpp"
#include "quarn_adapters/trainings_index.hpp"
#include "quarn_contract/styles.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quarn_async {
class AsyncMutex;
}

namespace quarn_adapters::styles {

namespace fs = std::filesystem;
using error::AdapterError;
using trainings_index::SignatureVerifier;
using trainings_index::TrainingsIndex;

// Whole small documents from the network; shared between tasks. Errors are the page's texts.
class IndexFetcher {
public:
    virtual ~IndexFetcher() = default;
    virtual boost::asio::awaitable<std::expected<std::string, std::string>>
    fetch_bytes(std::string url) = 0;
};

// How long a loaded index is served from memory before it is fetched again.
inline constexpr std::int64_t kFreshForMs = 900000;

struct StylesIndexConfig {
    fs::path root;           // heavy data root: the cache and the download folders live here
    std::string base;        // index address, no trailing "/"
    std::string file_prefix; // where listed files must lie, "/"-terminated
    std::string install_id;
    std::shared_ptr<IndexFetcher> fetcher;
    SignatureVerifier verifier;
    std::function<std::int64_t()> clock;
};

struct LoadedIndex {
    std::shared_ptr<const TrainingsIndex> index;
    bool from_cache = false;
};

class StylesIndex {
public:
    explicit StylesIndex(StylesIndexConfig config);

    // root/cache/trainings-index
    static fs::path cache_dir(const StylesIndexConfig& config);

    boost::asio::awaitable<std::expected<LoadedIndex, AdapterError>> load_index(bool force);
    boost::asio::awaitable<std::expected<quarn_contract::styles::StylesIndexView, AdapterError>>
    styles_index_view(const library::AdapterLibrary& library, bool force);
    using Progress = std::function<void(const quarn_contract::styles::StylesDownloadProgress&)>;
    boost::asio::awaitable<
        std::expected<quarn_contract::adapters::ImportedAdapterRecord, AdapterError>>
    download_style_from_index(const library::AdapterLibrary& library,
                              download::DownloadTransport& transport, std::string training_id,
                              Progress progress);

    const StylesIndexConfig& config() const { return config_; }

private:
    StylesIndexConfig config_;
    std::shared_ptr<quarn_async::AsyncMutex> lock_;
    std::shared_ptr<const TrainingsIndex> slot_;
    std::int64_t filled_at_ = 0;
    bool from_cache_ = false;
};

quarn_contract::styles::StylesDownloadProgress
styles_progress(std::string id, std::uint64_t received, std::uint64_t total);

} // namespace quarn_adapters::styles
