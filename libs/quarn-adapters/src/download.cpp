#include "quarn_adapters/download.hpp"

#include "quarn_adapters/library.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/digest.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/ids.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn_adapters::download {

namespace {

using quarn_contract::adapters::AdapterImportDisclosure;
using quarn_contract::adapters::AdapterInstallProgress;
using quarn_contract::adapters::ImportedAdapterFormat;
using quarn_contract::adapters::ImportedAdapterRecord;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Removes a temporary folder when the install ends, whatever its outcome.
struct TreeGuard {
    fs::path path;
    ~TreeGuard() {
        if (!path.empty()) library::remove_tree(path);
    }
};

std::expected<fs::path, AdapterError> make_download_folder(const fs::path& parent,
                                                           std::string_view prefix) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(error::io(ec));
    for (int attempt = 0;; ++attempt) {
        auto folder = parent / (std::string(prefix) + quarn_storage::ids::random_hex(3));
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST || attempt == 16) return std::unexpected(error::io(last_error()));
    }
}

} // namespace

std::string fetch_error_text(const quarn_storage::http::types::HttpError& error) {
    if (error.is_timeout()) return "This operation was aborted";
    return "fetch failed: " + error.display();
}

std::string basename(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<double> js_parse_int(std::string_view text) {
    std::string_view s = quarn_contract::jsstr::js_trim(text);
    double sign = 1;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        if (s.front() == '-') sign = -1;
        s.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9')
        ++digits;
    if (digits == 0) return std::nullopt;
    // strtod rounds a long run of digits to the nearest double, as the renderer does
    const std::string run(s.substr(0, digits));
    return sign * std::strtod(run.c_str(), nullptr);
}

boost::asio::awaitable<std::expected<std::uint64_t, AdapterError>>
download_adapter_file(DownloadTransport& transport, PinnedSource source, fs::path target,
                      FileProgress progress) {
    if (source.bytes == 0 || source.bytes > kMaxDownloadBytes)
        co_return std::unexpected(error::msg("adapter offer has an invalid or oversized file"));
    auto getting = transport.get(source.url, source.bytes);
    auto fetched = co_await std::move(getting);
    if (!fetched) co_return std::unexpected(error::msg(fetched.error()));
    auto& response = *fetched;
    if (!response.body || response.status < 200 || response.status > 299)
        co_return std::unexpected(
            error::msg("adapter download failed (HTTP " + std::to_string(response.status) + ")"));
    const auto length = js_parse_int(response.content_length.value_or("0"));
    if (!length)
        co_return std::unexpected(
            error::msg("adapter download has an invalid or oversized length"));
    if (std::isfinite(*length) && *length > 0 && *length != static_cast<double>(source.bytes))
        co_return std::unexpected(
            error::msg("adapter download size does not match its reviewed record"));
    if (!std::isfinite(*length) || *length < 0 || *length > static_cast<double>(kMaxDownloadBytes))
        co_return std::unexpected(
            error::msg("adapter download has an invalid or oversized length"));

    auto opening = quarn_async::run_blocking(
        [target]() -> std::expected<quarn_storage::UniqueFd, std::error_code> {
            quarn_storage::UniqueFd fd(
                ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!fd) return std::unexpected(last_error());
            return fd;
        });
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(error::io(opened.error()));
    auto file = std::make_shared<quarn_storage::UniqueFd>(std::move(*opened));

    quarn_contract::digest::Hasher hasher(quarn_contract::digest::Algorithm::Sha256);
    std::uint64_t received = 0;
    for (;;) {
        auto pulling = response.body->chunk();
        auto chunk = co_await std::move(pulling);
        if (!chunk) co_return std::unexpected(error::msg(fetch_error_text(chunk.error())));
        if (!*chunk) break;
        auto bytes = std::make_shared<std::string>(std::move(**chunk));
        received += bytes->size();
        if (received > kMaxDownloadBytes || received > source.bytes)
            co_return std::unexpected(error::msg("adapter download exceeds its reviewed size"));
        hasher.update(*bytes);
        auto writing = quarn_async::run_blocking([file, bytes]() -> std::error_code {
            const auto ec = quarn_storage::write_all(file->get(), std::as_bytes(std::span(*bytes)));
            // The library's errors carry the generic category.
            return ec ? std::error_code(ec.value(), std::generic_category()) : ec;
        });
        const auto written = co_await std::move(writing);
        if (written) co_return std::unexpected(error::io(written));
        if (progress) progress(received, source.bytes);
    }
    auto closing = quarn_async::run_blocking([file] { return file->close(); });
    if (const auto closed = co_await std::move(closing); closed)
        co_return std::unexpected(error::io(closed));
    // A body that ended short is not the reviewed file, as an altered one is not; only a length
    // announced before the body is refused for its size.
    if (received != source.bytes || hasher.finish_hex() != source.sha256)
        co_return std::unexpected(error::msg("adapter download does not match its reviewed hash"));
    co_return received;
}

boost::asio::awaitable<std::expected<ImportedAdapterRecord, AdapterError>>
install_adapter_offer(const library::AdapterLibrary& library, DownloadTransport& transport,
                      const offers::OfferCatalog& catalog, std::string offer_id, bool acknowledged,
                      fs::path working_folder, InstallProgress progress) {
    auto found = catalog.downloadable_adapter_offer(offer_id);
    if (!found) co_return std::unexpected(error::msg(found.error().display()));
    const auto& entry = **found;
    if (!acknowledged)
        co_return std::unexpected(error::msg("style disclosure must be acknowledged"));
    const auto acknowledged_at = library::AdapterLibrary::system_clock();

    auto making = quarn_async::run_blocking(
        [working_folder] { return make_download_folder(working_folder, "adapter-download-"); });
    auto folder = co_await std::move(making);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    const TreeGuard guard{*folder};

    const bool peft = entry.offer.format == ImportedAdapterFormat::Peft;
    std::set<std::string> staged;
    std::uint64_t done = 0;
    for (const auto& file : entry.download.files) {
        const auto name = basename(file.path);
        std::string target;
        if (name.size() >= 12 && name.ends_with(".safetensors"))
            target = peft ? "adapter_model.safetensors" : "adapter.safetensors";
        else if (peft && name == "adapter_config.json")
            target = name;
        else
            co_return std::unexpected(error::msg("adapter offer contains an unsupported file"));
        if (!staged.insert(target).second)
            co_return std::unexpected(error::msg("adapter offer contains duplicate files"));
        const auto report = [&](std::uint64_t received, std::uint64_t) {
            if (progress)
                progress(AdapterInstallProgress{offer_id, done + received, entry.offer.bytes});
        };
        auto downloading = download_adapter_file(
            transport, PinnedSource{file.url, file.sha256, file.bytes}, *folder / target, report);
        auto got = co_await std::move(downloading);
        if (!got) co_return std::unexpected(std::move(got.error()));
        done += *got;
    }

    AdapterImportDisclosure disclosure;
    auto& d = disclosure.details;
    d.display_name = entry.offer.name;
    d.source_offer_id = entry.offer.id;
    d.source_url = entry.offer.source_url;
    d.source_revision = entry.offer.source_revision;
    d.claimed_license = entry.offer.claimed_license;
    d.terms = entry.offer.terms;
    d.claimed_base_model = entry.offer.claimed_base_model;
    disclosure.acknowledged_at = static_cast<std::int64_t>(
        std::min<std::uint64_t>(acknowledged_at, library::kMaxSafeInteger));
    const auto source = peft ? *folder : *folder / "adapter.safetensors";
    auto importing = library.import(source, std::move(disclosure));
    co_return co_await std::move(importing);
}

boost::asio::awaitable<std::expected<ImportedAdapterRecord, AdapterError>>
install_adapter_offer(const library::AdapterLibrary& library, DownloadTransport& transport,
                      std::string offer_id, bool acknowledged, fs::path working_folder,
                      InstallProgress progress) {
    auto catalog = offers::OfferCatalog::builtin();
    if (!catalog) co_return std::unexpected(std::move(catalog.error()));
    auto installing =
        install_adapter_offer(library, transport, **catalog, std::move(offer_id), acknowledged,
                              std::move(working_folder), std::move(progress));
    co_return co_await std::move(installing);
}

} // namespace quarn_adapters::download
