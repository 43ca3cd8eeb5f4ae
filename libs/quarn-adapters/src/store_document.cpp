// The adapters root and its "library.json": where the root is, and the document read and
// replaced whole.
#include "quarn_adapters/store.hpp"

#include "quarn_adapters/library.hpp"
#include "quarn_async/blocking.hpp"
#include "quarn_storage/document.hpp"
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

namespace {

namespace document = quarn_storage::document;

// Tens of thousands of records of a few hundred bytes each.
constexpr std::size_t kMaxDocumentBytes = 16 << 20;

// A document that does not read is never moved aside or replaced: every call fails until it is
// repaired, so what cannot be parsed is held as a read failure, not as damage.
document::Verdict<std::vector<ImportedAdapterRecord>> judge(std::string_view bytes,
                                                            std::string& why) {
    auto records = parse_document(quarn_storage::utf8::lossy(bytes));
    if (records) return std::move(*records);
    why = records.error().display();
    return document::NotText{std::make_error_code(std::errc::invalid_argument), {}};
}

document::Spec spec_of(const fs::path& path) {
    auto spec = document::Spec::of(path, kMaxDocumentBytes, "adapter library document",
                                   "quarn_adapters::library");
    // Told before the records are read: a newer version's document is left as it is.
    spec.version = document::Version(static_cast<double>(types::kLibraryDocumentVersion));
    return spec;
}

// What opening found, as the calls' error; none when the records can be used and replaced.
std::optional<AdapterError> unusable(const document::Found& found, const std::string& why) {
    auto unavailable = [](std::string text) {
        return AdapterError{AdapterError::MetadataUnavailable{std::move(text)}};
    };
    switch (found.state) {
    case document::State::Missing:
    case document::State::Read:
        return std::nullopt;
    case document::State::TooLarge:
        // As any unreadable document: no call writes over it, the file stays as it is.
        return unavailable("library.json is larger than " + std::to_string(kMaxDocumentBytes) +
                           " bytes; it is left as it is");
    case document::State::Unreadable:
        return unavailable(why.empty() ? found.error.message() : why);
    case document::State::Newer:
        // Not this build's to read, and every change refused, with the reason said.
        return error::msg(*document::refusal(found, "adapter library document"));
    default:
        return unavailable(std::string(document::state_name(found.state)));
    }
}

} // namespace

std::expected<AdapterLibraryDocument, AdapterError> read_document_blocking(const fs::path& path) {
    document::File file(spec_of(path));
    std::string why;
    auto opened = file.open<std::vector<ImportedAdapterRecord>>(
        [&why](std::string_view bytes) { return judge(bytes, why); });
    if (auto error = unusable(opened.found, why)) return std::unexpected(std::move(*error));
    return AdapterLibraryDocument{types::kLibraryDocumentVersion,
                                  opened.doc ? std::move(*opened.doc)
                                             : std::vector<ImportedAdapterRecord>{}};
}

boost::asio::awaitable<std::expected<AdapterLibraryDocument, AdapterError>>
read_document(fs::path path) {
    auto op = quarn_async::run_blocking(
        [path = std::move(path)] { return read_document_blocking(path); });
    co_return co_await std::move(op);
}

std::expected<void, AdapterError> write_document_blocking(const fs::path& path,
                                                          const AdapterLibraryDocument& document) {
    // What is there is read first: a document that does not read is never replaced.
    document::File file(spec_of(path));
    std::string why;
    auto opened = file.open<std::vector<ImportedAdapterRecord>>(
        [&why](std::string_view bytes) { return judge(bytes, why); });
    if (auto error = unusable(opened.found, why)) return std::unexpected(std::move(*error));
    auto written = file.write(document_text(document));
    if (!written) {
        if (written.error().kind == document::WriteError::Kind::Io)
            return std::unexpected(error::io(written.error().error));
        return std::unexpected(
            AdapterError{AdapterError::MetadataUnavailable{written.error().display()}});
    }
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
