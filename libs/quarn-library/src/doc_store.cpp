#include "quarn_library/doc_store.hpp"

#include "blocking_io.hpp"
#include "document_read.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/clock.hpp"
#include "quarn_storage/quarantine.hpp"

#include <fmt/format.h>

namespace quarn_library::doc_store {

namespace {

json::Json text_value(std::string_view s) {
    return json::Json(boost::json::string_view(s.data(), s.size()));
}

std::string target_of(std::string_view kind) {
    return fmt::format("quarn_library::{}::store", kind);
}

} // namespace

DocumentFile::DocumentFile(fs::path path, std::string kind, std::uint64_t max_bytes,
                           std::function<std::int64_t()> now_ms, std::shared_ptr<log::LogSink> log)
    : path_(std::move(path)), kind_(std::move(kind)), max_bytes_(max_bytes),
      now_ms_(std::move(now_ms)), log_(std::move(log)) {
    if (!now_ms_) now_ms_ = quarn_storage::clock::system_unix_millis;
    if (!log_) log_ = std::make_shared<log::NoLog>();
}

Task<std::optional<std::string>> DocumentFile::read_text() const {
    auto work = [this]() -> Result<std::optional<std::string>> {
        auto text = detail::read_document_capped(path_, max_bytes_, kind_);
        if (!text) {
            if (text.error().code == std::errc::no_such_file_or_directory)
                return std::optional<std::string>{};
            return std::unexpected(error::LibraryError(std::move(text.error())));
        }
        if (!quarn_json::utf8::is_valid(*text))
            return std::unexpected(error::LibraryError(error::IoError::of(
                std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8")));
        return std::optional<std::string>{std::move(*text)};
    };
    co_return co_await detail::off_thread(std::move(work));
}

boost::asio::awaitable<bool> DocumentFile::set_aside() const {
    auto work = [this]() -> std::expected<std::string, error::IoError> {
        const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
        auto moved =
            quarn_storage::quarantine::set_aside(folder, path_.filename().native(), now_ms_());
        if (!moved) return std::unexpected(error::IoError{moved.error(), {}});
        return std::move(*moved);
    };
    auto moved = co_await detail::off_thread(std::move(work));
    const std::string target = target_of(kind_);
    if (moved) {
        log_->event(
            log::LogLevel::Warn, target, kind_ + " document set aside",
            {{"file", text_value(path_.filename().string())}, {"movedTo", text_value(*moved)}});
        co_return true;
    }
    if (moved.error().code == std::errc::no_such_file_or_directory) co_return true;
    log_->event(log::LogLevel::Error, target, kind_ + " document could not be set aside",
                {{"error", text_value(moved.error().display())}});
    co_return false;
}

Task<Unit> DocumentFile::write_text(std::string text) const {
    auto work = [this, &text]() -> Result<Unit> {
        if (path_.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(path_.parent_path(), ec);
            if (ec) return std::unexpected(error::LibraryError(error::IoError{ec, {}}));
        }
        // Synced with its folder: a change that returned survives a power cut.
        auto options =
            quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Fixed);
        auto written = quarn_storage::atomic::blocking::write_atomic_blocking(path_, text, options);
        if (!written)
            return std::unexpected(error::LibraryError(error::IoError{written.error(), {}}));
        return Unit{};
    };
    co_return co_await detail::off_thread(std::move(work));
}

std::string DocumentFile::newer_message(double version) const {
    return fmt::format("{} document was written by a newer version of Quarn (version {}); update "
                       "Quarn to change your {}",
                       kind_, quarn_contract::jsstr::js_number_to_string(version), kind_);
}

std::string DocumentFile::read_only_message() const {
    return fmt::format("{} document could not be set aside; {} are read-only until it is repaired",
                       kind_, kind_);
}

} // namespace quarn_library::doc_store
