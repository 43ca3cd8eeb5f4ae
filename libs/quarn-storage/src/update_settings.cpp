#include "quarn_storage/update_settings.hpp"

#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/document.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <fmt/format.h>

namespace quarn_storage::update_settings {
namespace {

namespace fs = std::filesystem;

// One switch ("automatic") and what other versions keep beside it. A larger file is read as no
// settings and never written over.
constexpr std::size_t kMaxDocumentBytes = 64 * 1024;

document::Verdict<quarn_json::Object> as_object(std::string_view bytes) {
    auto value = quarn_json::parse(bytes, {quarn_json::DuplicateKeys::LastWins});
    if (!value) return document::Unparsable{value.error().display()};
    if (!value->is_object()) return document::Unparsable{"not a JSON object"};
    return std::move(value->get_object());
}

document::Spec spec_of(fs::path path, clock::UnixMillis now) {
    auto spec = document::Spec::of(std::move(path), kMaxDocumentBytes, std::string(kFileName),
                                   "quarn_storage::update_settings");
    // Reading never moves the file: a damaged one goes aside when a change takes its place.
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    spec.clock = std::move(now);
    return spec;
}

} // namespace

UpdateSettingsStore::UpdateSettingsStore(fs::path folder, clock::UnixMillis now, Notice notice)
    : path_(std::move(folder) / kFileName), notice_(std::move(notice)),
      file_(std::make_shared<document::File>(spec_of(path_, std::move(now)))) {
    atomic::sweep_temporaries_once(path_);
}

quarn_json::Object UpdateSettingsStore::document() const {
    auto opened = file_->open<quarn_json::Object>(as_object);
    return opened.doc ? std::move(*opened.doc) : quarn_json::Object{};
}

std::optional<bool> UpdateSettingsStore::automatic() const {
    const quarn_json::Object object = document();
    const auto* value = object.if_contains("automatic");
    if (value == nullptr || !value->is_bool()) return std::nullopt;
    return value->get_bool();
}

std::expected<void, std::error_code> UpdateSettingsStore::set_automatic(bool automatic) const {
    auto opened = file_->open<quarn_json::Object>(as_object);
    quarn_json::Object object = opened.doc ? std::move(*opened.doc) : quarn_json::Object{};
    object.insert_or_assign("automatic", automatic);
    // Unique temporaries: two writers at once must not rename each other's staged file.
    auto written = file_->write(quarn_json::to_string_pretty(quarn_json::Value(std::move(object))));
    if (!written) {
        const document::WriteError& e = written.error();
        switch (e.kind) {
        case document::WriteError::Kind::Refused:
            if (e.found.state == document::State::TooLarge)
                return std::unexpected(std::make_error_code(std::errc::file_too_large));
            return std::unexpected(e.found.error);
        case document::WriteError::Kind::TooLarge:
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        case document::WriteError::Kind::Unsafe:
            break; // never for text
        case document::WriteError::Kind::Io:
            break;
        }
        return std::unexpected(e.error);
    }
    if (const auto aside = file_->found().set_aside_as; !aside.empty() && notice_)
        notice_(
            fmt::format("update-settings.json was not a JSON object and was moved to {}", aside));
    return {};
}

} // namespace quarn_storage::update_settings
