#pragma once
// The library's own file as the store's document, through the storage library's document file:
// read whole (under a size cap) and checked to be UTF-8, written atomically (from runs of text
// written one after another, never joined first), and set aside when it is not a library
// document. Not installed.
#include "quarn_library/store.hpp"

#include "quarn_storage/document.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quarn_library::store::internal {

class FileDocument final : public DocumentIo {
public:
    FileDocument(std::filesystem::path path, std::function<std::int64_t()> now_ms,
                 std::uint64_t max_bytes = kMaxDocumentBytes);

    boost::asio::awaitable<std::expected<std::string, IoError>> read() override;
    boost::asio::awaitable<std::expected<void, IoError>> write(std::string text) override;
    // The text is only read, and must stay as it is until the write has ended.
    boost::asio::awaitable<std::expected<void, IoError>> write_text(std::string_view text);
    // The text made up of the pieces one after another, written without joining them first.
    // They are only read, and must stay as they are until the write has ended.
    boost::asio::awaitable<std::expected<void, IoError>>
    write_pieces(std::span<const std::string_view> pieces);
    boost::asio::awaitable<std::expected<void, IoError>> quarantine() override;

private:
    static quarn_storage::document::Spec spec_of(std::filesystem::path path,
                                                 std::function<std::int64_t()> now_ms,
                                                 std::uint64_t max_bytes);

    quarn_storage::document::File file_;
    std::uint64_t max_bytes_;
};

} // namespace quarn_library::store::internal
