#include "quarn_trust/install_id.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_storage/document.hpp"
#include "quarn_storage/ids.hpp"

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

namespace {

namespace document = quarn_storage::document;

// An identifier is at most 64 bytes and a line feed; a file far larger holds none of ours.
constexpr std::size_t kMaxIdFileBytes = 64 * 1024;

document::Spec spec_of(const std::filesystem::path& file) {
    auto spec = document::Spec::of(file, kMaxIdFileBytes, "install id", "quarn_trust::install_id");
    // Two stores of one file may make the first identifier at once: each stages its own.
    spec.write = quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Unique);
    // The Core makes the data folder; none is made here.
    spec.create_folders = false;
    return spec;
}

// The trimmed identifier; text that holds none is set aside before a new one takes its place.
document::Verdict<std::string> judge(std::string_view text) {
    const std::string_view trimmed = quarn_contract::jsstr::js_trim(text);
    if (!is_acceptable_id(trimmed)) return document::Unparsable{"not an install id"};
    return std::string(trimmed);
}

} // namespace

InstallIdStore::InstallIdStore(std::filesystem::path file) : file_(std::move(file)) {}

std::expected<std::string, InstallIdError> InstallIdStore::install_id() {
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;

    // The file's first open in this process sweeps what a write of it that died left.
    document::File file(spec_of(file_));
    auto opened = file.open<std::string>(judge);
    if (opened.doc) {
        cached_ = std::move(*opened.doc);
        return *cached_;
    }
    // A file far larger than any identifier file holds none: it goes aside unread, so that a
    // new identifier can be made without losing what it held.
    document::Found found = opened.found;
    if (found.state == document::State::TooLarge)
        found = file.set_aside("larger than any install id file");
    // A file that cannot be read is never replaced: it may hold the id.
    if (!found.writable())
        return std::unexpected(InstallIdError{InstallIdError::Step::Read, file_, found.error});

    std::string fresh = quarn_storage::ids::uuid_v4();
    auto written = file.write(fresh + "\n");
    if (!written) {
        const auto& e = written.error();
        return std::unexpected(
            InstallIdError{InstallIdError::Step::Write, file_,
                           e.kind == document::WriteError::Kind::Io ? e.error : e.found.error});
    }
    cached_ = fresh;
    return fresh;
}

} // namespace quarn_trust::install_id
