#include "store_io.hpp"

#include "blocking_io.hpp"
#include "document_read.hpp"
#include "store_parallel.hpp"

#include "quarn_json/utf8.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/clock.hpp"
#include "quarn_storage/quarantine.hpp"
#include "quarn_storage/utf8.hpp"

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

std::expected<std::string, IoError> read_text_blocking(const fs::path& path,
                                                       std::uint64_t max_bytes) {
    auto out = detail::read_document_capped(path, max_bytes, "library");
    if (!out) return std::unexpected(std::move(out.error()));
    if (!valid_utf8(*out))
        return std::unexpected(
            IoError::of(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
    return std::move(*out);
}

} // namespace

FileDocument::FileDocument(fs::path path, std::function<std::int64_t()> now_ms,
                           std::uint64_t max_bytes)
    : path_(std::move(path)), now_ms_(std::move(now_ms)), max_bytes_(max_bytes) {
    if (!now_ms_) now_ms_ = quarn_storage::clock::system_unix_millis;
}

boost::asio::awaitable<std::expected<std::string, IoError>> FileDocument::read() {
    auto work = [this] { return read_text_blocking(path_, max_bytes_); };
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
    // What the next start could not read is not written.
    std::uint64_t bytes = 0;
    for (const auto piece : pieces)
        bytes += piece.size();
    if (bytes > max_bytes_)
        co_return std::unexpected(detail::document_too_large_to_write(max_bytes_, "library"));
    auto work = [this, pieces]() -> std::expected<void, IoError> {
        if (path_.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(path_.parent_path(), ec);
            if (ec) return std::unexpected(IoError{ec, {}});
        }
        quarn_storage::atomic::AtomicOptions options;
        options.remove_tmp_on_error = true;
        auto r = quarn_storage::atomic::blocking::write_atomic_blocking(path_, pieces, options);
        if (!r) return std::unexpected(IoError{r.error(), {}});
        return {};
    };
    co_return co_await detail::off_thread(std::move(work));
}

boost::asio::awaitable<std::expected<void, IoError>> FileDocument::quarantine() {
    auto work = [this]() -> std::expected<void, IoError> {
        const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
        auto moved =
            quarn_storage::quarantine::set_aside(folder, path_.filename().native(), now_ms_());
        if (!moved) return std::unexpected(IoError{moved.error(), {}});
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
