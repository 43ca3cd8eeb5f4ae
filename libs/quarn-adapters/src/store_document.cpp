// The adapters root and its "library.json": where the root is, and the document read and
// replaced whole.
#include "quarn_adapters/store.hpp"

#include "quarn_adapters/library.hpp"
#include "quarn_async/blocking.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/tree.hpp"
#include "quarn_storage/utf8.hpp"

#include <algorithm>

namespace quarn_adapters::library {

fs::path adapters_root(const fs::path& data_folder,
                       const quarn_storage::endpoints::EnvLookup& env) {
    if (auto v = env("QUARN_ADAPTERS_DIR"); v && !v->empty()) return fs::path(*v);
    return data_folder / "adapters";
}

void remove_tree(const fs::path& path) noexcept {
    (void)quarn_storage::tree::remove_tree(path);
}

std::expected<AdapterLibraryDocument, AdapterError> read_document_blocking(const fs::path& path) {
    // Tens of thousands of records of a few hundred bytes each.
    constexpr std::size_t kMaxDocumentBytes = 16 << 20;
    auto bytes = quarn_storage::read_document(path, kMaxDocumentBytes);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return AdapterLibraryDocument{};
        // As any unreadable document: no call writes over it, the file stays as it is.
        if (bytes.error() == std::errc::file_too_large)
            return std::unexpected(AdapterError{AdapterError::MetadataUnavailable{
                "library.json is larger than " + std::to_string(kMaxDocumentBytes) +
                " bytes; it is left as it is"}});
        return std::unexpected(
            AdapterError{AdapterError::MetadataUnavailable{bytes.error().message()}});
    }
    auto records = parse_document(quarn_storage::utf8::lossy(*bytes));
    if (!records)
        return std::unexpected(
            AdapterError{AdapterError::MetadataUnavailable{records.error().display()}});
    return AdapterLibraryDocument{types::kLibraryDocumentVersion, std::move(*records)};
}

boost::asio::awaitable<std::expected<AdapterLibraryDocument, AdapterError>>
read_document(fs::path path) {
    auto op = quarn_async::run_blocking(
        [path = std::move(path)] { return read_document_blocking(path); });
    co_return co_await std::move(op);
}

std::expected<void, AdapterError> write_document_blocking(const fs::path& path,
                                                          const AdapterLibraryDocument& document) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(error::io(ec));
    }
    quarn_storage::atomic::AtomicOptions options;
    options.tmp_name = quarn_storage::atomic::TmpName::Unique;
    options.remove_tmp_on_error = true;
    auto written = quarn_storage::atomic::blocking::write_atomic_blocking(
        path, document_text(document), options);
    if (!written) return std::unexpected(error::io(written.error()));
    return {};
}

boost::asio::awaitable<std::expected<void, AdapterError>>
write_document(fs::path path, AdapterLibraryDocument document) {
    auto op = quarn_async::run_blocking([path = std::move(path), document = std::move(document)] {
        return write_document_blocking(path, document);
    });
    co_return co_await std::move(op);
}

std::vector<ImportedAdapterRecord> newest_first(std::vector<ImportedAdapterRecord> records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.imported_at > b.imported_at; });
    return records;
}

} // namespace quarn_adapters::library
