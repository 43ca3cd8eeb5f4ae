#include "quarn_trust/install_id.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/ids.hpp"
#include "quarn_storage/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quarn_trust::install_id {
namespace {

// Replacement decoding: an invalid byte sequence can never pass the ASCII rule anyway, so
// testing the raw bytes after trimming gives the same verdict.
bool is_id_byte(char c) {
    return quarn_json::ascii::is_alnum(c) || c == '-' || c == '.' || c == '_';
}

} // namespace

std::string InstallIdError::display() const {
    if (step == Step::Read)
        return "could not read the install id from " + path.string() + ": " + error.message();
    return "could not write the install id to " + path.string() + ": " + error.message();
}

bool is_acceptable_id(std::string_view trimmed) {
    if (trimmed.empty() || trimmed.size() > 64) return false;
    for (char c : trimmed) {
        if (!is_id_byte(c)) return false;
    }
    return true;
}

InstallIdStore::InstallIdStore(std::filesystem::path file) : file_(std::move(file)) {
    quarn_storage::atomic::sweep_temporaries_once(file_);
}

std::expected<std::string, InstallIdError> InstallIdStore::install_id() {
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;

    // An identifier is at most 64 bytes; a file far larger holds none and is replaced as one
    // that holds no identifier is.
    auto content = quarn_storage::read_document(file_, 64 * 1024);
    if (!content && content.error() == std::errc::file_too_large) content = std::string();
    if (content) {
        const std::string_view trimmed = quarn_contract::jsstr::js_trim(*content);
        if (is_acceptable_id(trimmed)) {
            cached_ = std::string(trimmed);
            return *cached_;
        }
    } else if (content.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(InstallIdError{InstallIdError::Step::Read, file_, content.error()});
    }

    std::string fresh = quarn_storage::ids::uuid_v4();
    quarn_storage::atomic::AtomicOptions options;
    options.tmp_name = quarn_storage::atomic::TmpName::Unique;
    options.remove_tmp_on_error = true;
    auto written =
        quarn_storage::atomic::blocking::write_atomic_blocking(file_, fresh + "\n", options);
    if (!written)
        return std::unexpected(InstallIdError{InstallIdError::Step::Write, file_, written.error()});
    cached_ = fresh;
    return fresh;
}

} // namespace quarn_trust::install_id
