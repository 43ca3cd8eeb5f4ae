#include "quarn_adapters/styles.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/mutex.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/ids.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

#include <cerrno>
#include <cmath>
#include <map>

#include <sys/stat.h>

namespace quarn_adapters::styles {

namespace {

using quarn_contract::adapters::AdapterImportDisclosure;
using quarn_contract::adapters::AdapterOrigin;
using quarn_contract::adapters::ImportedAdapterRecord;
using quarn_contract::styles::StyleIndexEntryView;
using quarn_contract::styles::StylesIndexView;

constexpr std::string_view kTarget = "quarn_adapters::styles";

struct CachedPair {
    std::string index;
    std::string signature;
};

// What a write of the pair that died left beside it goes the first time the process reads or
// writes it.
void sweep_cache_temporaries(const fs::path& dir) {
    quarn_storage::atomic::sweep_temporaries_once(dir / "index.json");
    quarn_storage::atomic::sweep_temporaries_once(dir / "index.json.sig");
}

std::expected<CachedPair, std::error_code> read_cache(const fs::path& dir) {
    sweep_cache_temporaries(dir);
    // No larger than an index that verifies; a signature is a line of text.
    constexpr std::size_t kMaxSignatureBytes = 64 * 1024;
    auto index = quarn_storage::read_document(dir / "index.json", trainings_index::kMaxIndexBytes);
    if (!index) return std::unexpected(index.error());
    auto signature = quarn_storage::read_document(dir / "index.json.sig", kMaxSignatureBytes);
    if (!signature) return std::unexpected(signature.error());
    return CachedPair{std::move(*index), quarn_storage::utf8::lossy(*signature)};
}

// Only verified pairs are kept, each file replaced atomically so that a reader never meets a
// torn copy; a failure leaves the older pair and is not reported.
void write_cache(const fs::path& dir, const CachedPair& pair) {
    sweep_cache_temporaries(dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return;
    // A pair a power cut takes back or tears fails its signature check and is fetched again.
    const auto options = quarn_storage::atomic::AtomicOptions::rebuildable_cache(
        quarn_storage::atomic::TmpName::Unique);
    if (!quarn_storage::atomic::blocking::write_atomic_blocking(dir / "index.json", pair.index,
                                                                options))
        return;
    (void)quarn_storage::atomic::blocking::write_atomic_blocking(dir / "index.json.sig",
                                                                 pair.signature, options);
}

struct TreeGuard {
    fs::path path;
    ~TreeGuard() {
        if (!path.empty()) library::remove_tree(path);
    }
};

} // namespace

StylesIndex::StylesIndex(StylesIndexConfig config)
    : config_(std::move(config)), lock_(std::make_shared<quarn_async::AsyncMutex>()) {}

fs::path StylesIndex::cache_dir(const StylesIndexConfig& config) {
    return config.root / "cache" / "trainings-index";
}

boost::asio::awaitable<std::expected<LoadedIndex, AdapterError>>
StylesIndex::load_index(bool force) {
    auto lock = lock_;
    auto locking = lock->lock();
    auto held = co_await std::move(locking);
    if (slot_ && !force && config_.clock() - filled_at_ < kFreshForMs)
        co_return LoadedIndex{slot_, from_cache_};

    const auto& prefix = config_.file_prefix;
    std::expected<TrainingsIndex, AdapterError> fetched = std::unexpected(error::msg(""));
    CachedPair pair;
    {
        auto getting = config_.fetcher->fetch_bytes(config_.base + "/index.json");
        auto index = co_await std::move(getting);
        if (!index) {
            fetched = std::unexpected(error::msg(index.error()));
        } else {
            auto signing = config_.fetcher->fetch_bytes(config_.base + "/index.json.sig");
            auto signature = co_await std::move(signing);
            if (!signature) {
                fetched = std::unexpected(error::msg(signature.error()));
            } else {
                pair = {std::move(*index), quarn_storage::utf8::lossy(*signature)};
                fetched = trainings_index::verify_trainings_index(pair.index, pair.signature,
                                                                  config_.verifier, prefix);
            }
        }
    }
    if (fetched) {
        auto writing = quarn_async::run_blocking(
            [dir = cache_dir(config_), pair = std::move(pair)] { write_cache(dir, pair); });
        co_await std::move(writing);
        slot_ = std::make_shared<const TrainingsIndex>(std::move(*fetched));
        filled_at_ = config_.clock();
        from_cache_ = false;
        co_return LoadedIndex{slot_, false};
    }

    const auto failure = fetched.error();
    quarn_log::warn(kTarget, "trainings index fetch failed, trying cache",
                    {{"error", quarn_json::Value(failure.display())}});
    auto reading =
        quarn_async::run_blocking([dir = cache_dir(config_)] { return read_cache(dir); });
    auto cached = co_await std::move(reading);
    if (cached) {
        auto verified = trainings_index::verify_trainings_index(cached->index, cached->signature,
                                                                config_.verifier, prefix);
        if (verified) {
            slot_ = std::make_shared<const TrainingsIndex>(std::move(*verified));
            filled_at_ = config_.clock();
            from_cache_ = true;
            co_return LoadedIndex{slot_, true};
        }
    }
    co_return std::unexpected(AdapterError{
        AdapterError::IndexUnreachable{std::make_shared<const AdapterError>(failure)}});
}

boost::asio::awaitable<std::expected<StylesIndexView, AdapterError>>
StylesIndex::styles_index_view(const library::AdapterLibrary& library, bool force) {
    auto loading = load_index(force);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const auto origin = trainings_index::origin_hash_of(config_.install_id);
    auto listing = library.list();
    auto listed = co_await std::move(listing);
    std::map<std::string, std::string> installed; // weights digest -> record id
    if (listed)
        for (const auto& record : *listed)
            for (const auto& file : record.files)
                if (file.name.ends_with(".safetensors")) installed[file.sha256] = record.id;

    StylesIndexView view;
    for (const auto& e : loaded->index->trainings) {
        StyleIndexEntryView v;
        v.id = e.id;
        v.name = e.name;
        v.version = e.version;
        v.categories = e.categories;
        v.tags = e.tags;
        v.bytes = e.bytes < 1 ? 0 : static_cast<std::uint64_t>(e.bytes);
        v.download_count = e.download_count < 1 ? 0 : static_cast<std::uint64_t>(e.download_count);
        v.has_preview = e.preview_url.has_value();
        v.created_at = e.created_at;
        v.updated_at = e.updated_at;
        v.yours = e.origin_hash == origin;
        if (auto file = trainings_index::adapter_file_of(e)) {
            if (const auto it = installed.find(file->sha256); it != installed.end())
                v.installed_adapter_id = it->second;
        }
        view.entries.push_back(std::move(v));
    }
    view.fetched_at = config_.clock();
    view.from_cache = loaded->from_cache;
    co_return view;
}

boost::asio::awaitable<std::expected<ImportedAdapterRecord, AdapterError>>
StylesIndex::download_style_from_index(const library::AdapterLibrary& library,
                                       download::DownloadTransport& transport,
                                       std::string training_id, Progress progress) {
    auto loading = load_index(false);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    const trainings_index::TrainingsIndexEntry* entry = nullptr;
    for (const auto& e : loaded->index->trainings)
        if (e.id == training_id) {
            entry = &e;
            break;
        }
    if (!entry)
        co_return std::unexpected(error::msg("that training is no longer in the community index"));
    auto source = trainings_index::adapter_file_of(*entry);
    if (!source) co_return std::unexpected(std::move(source.error()));

    auto making =
        quarn_async::run_blocking([root = config_.root]() -> std::expected<fs::path, AdapterError> {
            std::error_code ec;
            fs::create_directories(root, ec);
            if (ec) return std::unexpected(error::io(ec));
            for (int attempt = 0;; ++attempt) {
                auto folder = root / ("style-download-" + quarn_storage::ids::random_hex(3));
                if (::mkdir(folder.c_str(), 0700) == 0) return folder;
                if (errno != EEXIST || attempt == 16)
                    return std::unexpected(error::io({errno, std::generic_category()}));
            }
        });
    auto folder = co_await std::move(making);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    const TreeGuard guard{*folder};

    // A fixed name: the entry's name is the publisher's text and never becomes a path.
    const auto target = *folder / "adapter.safetensors";
    const auto id = entry->id;
    auto downloading = download::download_adapter_file(
        transport, *source, target, [&](std::uint64_t received, std::uint64_t total) {
            if (progress) progress(styles_progress(id, received, total));
        });
    auto got = co_await std::move(downloading);
    if (!got) co_return std::unexpected(std::move(got.error()));

    AdapterImportDisclosure disclosure;
    auto& d = disclosure.details;
    d.display_name = entry->name;
    d.source_url = source->url;
    d.claimed_base_model = "ACE-Step 1.5";
    d.training_id = entry->id;
    d.training_version = entry->version;
    d.origin = entry->origin_hash == trainings_index::origin_hash_of(config_.install_id)
                   ? AdapterOrigin::Yours
                   : AdapterOrigin::Downloaded;
    disclosure.acknowledged_at = config_.clock();
    auto importing = library.import(target, std::move(disclosure));
    co_return co_await std::move(importing);
}

quarn_contract::styles::StylesDownloadProgress
styles_progress(std::string id, std::uint64_t received, std::uint64_t total) {
    quarn_contract::styles::StylesDownloadProgress p;
    p.id = std::move(id);
    p.received = received;
    p.total = total;
    p.percent = total == 0 ? 0
                           : static_cast<std::uint64_t>(std::floor(
                                 static_cast<double>(received) / static_cast<double>(total) * 100));
    return p;
}

} // namespace quarn_adapters::styles
