#include "store_document.hpp"

#include "document_read.hpp"
#include "store_parallel.hpp"
#include "store_parse.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

namespace quarn_library::store {

namespace internal {

namespace document = quarn_storage::document;

namespace {

// Whether the text is UTF-8, checked in parts side by side: each part after the first starts
// at a byte that begins a character, so no character is cut.
bool valid_utf8(std::string_view text) {
    const std::size_t parts = part_count(text.size());
    std::vector<std::size_t> at{0};
    for (std::size_t i = 1; i < parts; ++i) {
        at.push_back(quarn_json::utf8::boundary_at_or_after(
            text, std::max(text.size() / parts * i, at.back())));
    }
    at.push_back(text.size());
    std::vector<char> valid(parts, 0);
    run_parts(parts, [&](std::size_t i) {
        valid[i] = quarn_storage::utf8::valid(text.substr(at[i], at[i + 1] - at[i]));
    });
    return std::all_of(valid.begin(), valid.end(), [](char v) { return v != 0; });
}

LibraryError newer(double version) {
    return LibraryError(IoError::of(
        std::errc::operation_not_permitted,
        fmt::format("library document was written by a newer version of Quarn (version {}); "
                    "update Quarn to use this library",
                    quarn_contract::jsstr::js_number_to_string(version))));
}

} // namespace

document::Verdict<Held> LibraryCodec::parse(std::string text) const {
    if (!valid_utf8(text))
        return document::NotText{std::make_error_code(std::errc::illegal_byte_sequence), {}};
    // The saved copy and the tracks' texts are made with the document, so that the first change
    // costs no more than any other. The text is kept as the saved texts' source.
    Held held;
    held.saved->source = std::move(text);
    Saved& saved = *held.saved;
    const std::size_t parts = part_count(saved.source.size());
    Read read = internal::read_document(saved.source, parts);
    if (!read.parsed) {
        const auto* unsupported = read.parsed.error().as<error::UnsupportedDocument>();
        return document::NotText{std::make_error_code(std::errc::not_supported),
                                 unsupported ? unsupported->text : read.parsed.error().display()};
    }
    auto* doc = std::get_if<LibraryData>(&*read.parsed);
    if (!doc) return document::Unparsable{"not a library document"};
    prepare_saved(*doc, read.slices, parts, saved);
    saved.stamps.resize(doc->tracks.size());
    for (auto& stamp : saved.stamps)
        stamp = next_stamp();
    if (std::all_of(saved.views.begin(), saved.views.end(),
                    [](std::string_view v) { return v.empty(); })) {
        saved.source.clear();
        saved.source.shrink_to_fit();
    }
    held.data = std::move(*doc);
    held.from_file = true;
    return held;
}

std::optional<LibraryError> LibraryCodec::unusable(const document::Found& found) const {
    if (found.state == document::State::Newer) return newer(found.newer_version);
    // Records this build cannot read: the document is left as it is, and read again next time.
    if (found.state == document::State::Unreadable && found.error == std::errc::not_supported &&
        !found.why.empty())
        return LibraryError::unsupported(found.why);
    return detail::unusable_document(found, "library", max_bytes);
}

LibraryError LibraryCodec::failed(const document::WriteError& error) const {
    if (error.kind == document::WriteError::Kind::Refused) {
        if (error.found.state == document::State::NotSetAside)
            return LibraryError::msg(kReadOnlyNotSetAside);
        if (error.found.state == document::State::Newer) return newer(error.found.newer_version);
    }
    return detail::document_write_failed(error, "library", max_bytes);
}

document::Spec spec_of(const StoreDeps& deps) {
    // One writer, in the store's turn.
    auto spec = document::Spec::of(deps.file, deps.max_bytes, "library document",
                                   std::string(log::kStoreTarget))
                    .sole_writer();
    spec.version = document::Version(kDocumentVersion);
    // A copy set aside is stamped with the store's own clock.
    spec.clock = [clock = deps.clock] {
        const double now = clock();
        return std::isfinite(now) && now > 0 ? static_cast<std::int64_t>(now) : std::int64_t{0};
    };
    spec.log = deps.log;
    return spec;
}

} // namespace internal

std::expected<void, IoError> sync_document(const std::filesystem::path& root) {
    if (auto synced = quarn_storage::atomic::sync_file(root / kDocumentFile); !synced)
        return std::unexpected(IoError{synced.error(), {}});
    if (auto synced = quarn_storage::atomic::sync_folder(root); !synced)
        return std::unexpected(IoError{synced.error(), {}});
    return {};
}

} // namespace quarn_library::store
