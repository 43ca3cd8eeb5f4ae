#include "store_io.hpp"

#include "blocking_io.hpp"
#include "document_read.hpp"
#include "store_parallel.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace quarn_library::store {

namespace internal {

namespace {

namespace fs = std::filesystem;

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

} // namespace

FileDocument::FileDocument(fs::path path, std::function<std::int64_t()> now_ms,
                           std::uint64_t max_bytes)
    : file_(spec_of(std::move(path), std::move(now_ms), max_bytes)), max_bytes_(max_bytes) {}

quarn_storage::document::Spec FileDocument::spec_of(fs::path path,
                                                    std::function<std::int64_t()> now_ms,
                                                    std::uint64_t max_bytes) {
    // One writer, under the store's lock.
    auto spec = quarn_storage::document::Spec::of(std::move(path), max_bytes, "library document",
                                                  "quarn_library::store")
                    .sole_writer();
    spec.version = quarn_storage::document::Version(kDocumentVersion);
    spec.clock = std::move(now_ms);
    // The store logs what it makes of the document itself.
    spec.log = std::make_shared<quarn_log::NullSink>();
    return spec;
}

boost::asio::awaitable<std::expected<std::string, IoError>> FileDocument::read() {
    namespace document = quarn_storage::document;
    auto work = [this]() -> std::expected<std::string, IoError> {
        document::Text text = file_.read();
        // Taken until the store's reader says otherwise (quarantine).
        document::Judgement judged = document::Accepted{};
        if (text.state == document::State::Read && !valid_utf8(text.bytes))
            judged = document::NotText{std::make_error_code(std::errc::illegal_byte_sequence)};
        // The File tells a newer version's document by its version, whatever the rest holds:
        // it never reaches this build's reader and is never set aside.
        const document::Found found = file_.settle(text, std::move(judged));
        switch (found.state) {
        case document::State::Read:
            return std::move(text.bytes);
        case document::State::Missing:
            return std::unexpected(IoError::of(std::errc::no_such_file_or_directory, {}));
        case document::State::Newer:
            return std::unexpected(IoError::of(
                std::errc::operation_not_permitted,
                fmt::format("library document was written by a newer version of Quarn (version "
                            "{}); update Quarn to use this library",
                            quarn_contract::jsstr::js_number_to_string(found.newer_version))));
        default:
            return std::unexpected(*detail::unreadable_document(found, "library", max_bytes_));
        }
    };
    co_return co_await detail::off_thread(std::move(work));
}

boost::asio::awaitable<std::expected<void, IoError>> FileDocument::write(std::string text) {
    co_return co_await write_text(text);
}

boost::asio::awaitable<std::expected<void, IoError>>
FileDocument::write_text(std::string_view text) {
    const std::string_view piece[] = {text};
    co_return co_await write_pieces(piece);
}

boost::asio::awaitable<std::expected<void, IoError>>
FileDocument::write_pieces(std::span<const std::string_view> pieces) {
    auto work = [this, pieces]() -> std::expected<void, IoError> {
        auto written = file_.write(pieces);
        if (!written) {
            auto failed = detail::document_write_failed(written.error(), "library", max_bytes_);
            if (const auto* io = failed.as<error::Io>()) return std::unexpected(io->error);
            return std::unexpected(
                IoError::of(std::errc::operation_not_permitted, failed.display()));
        }
        return {};
    };
    co_return co_await detail::off_thread(std::move(work));
}

boost::asio::awaitable<std::expected<void, IoError>> FileDocument::quarantine() {
    namespace document = quarn_storage::document;
    auto work = [this]() -> std::expected<void, IoError> {
        const document::Text read{document::State::Read, {}, {}};
        const document::Found found =
            file_.settle(read, document::Unparsable{"not a library document"});
        if (found.state == document::State::NotSetAside)
            return std::unexpected(IoError{found.error, {}});
        return {};
    };
    co_return co_await detail::off_thread(std::move(work));
}

} // namespace internal

std::expected<void, IoError> sync_document(const std::filesystem::path& root) {
    if (auto synced = quarn_storage::atomic::sync_file(root / kDocumentFile); !synced)
        return std::unexpected(IoError{synced.error(), {}});
    if (auto synced = quarn_storage::atomic::sync_folder(root); !synced)
        return std::unexpected(IoError{synced.error(), {}});
    return {};
}

std::shared_ptr<DocumentIo> file_document(std::filesystem::path path,
                                          std::function<std::int64_t()> now_ms,
                                          std::uint64_t max_bytes) {
    return std::make_shared<internal::FileDocument>(std::move(path), std::move(now_ms), max_bytes);
}

} // namespace quarn_library::store
