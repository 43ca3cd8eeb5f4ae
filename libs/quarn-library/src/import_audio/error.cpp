#include "quarn_library/import_audio/error.hpp"

#include <fmt/format.h>

namespace quarn_library::import_audio::error {

namespace {
template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;
} // namespace

std::string ImportError::display() const {
    return std::visit(
        Overload{
            [](const RightsRequired&) { return std::string("rights acknowledgement is required"); },
            [](const TooLarge& e) {
                return fmt::format("file is {} bytes, over the {} byte limit", e.bytes,
                                   kMaxSourceBytes);
            },
            [](const TooLong& e) {
                return fmt::format("audio runs {:.1f} s, over the 20 minute limit", e.seconds);
            },
            [](const Unsupported& e) { return "unsupported audio: " + e.text; },
            [](const Corrupt& e) { return "corrupt audio: " + e.text; },
            [](const Unreadable& e) { return "source is unreadable: " + e.error.display(); },
            [](const Refused& e) { return "library refused the import: " + e.error.display(); },
            [](const DecodedTooLarge& e) {
                return fmt::format("audio decodes to {} bytes, over the {} byte limit", e.bytes,
                                   kMaxDecodedBytes);
            },
        },
        v_);
}

std::string_view ImportError::code() const noexcept {
    static constexpr std::string_view codes[] = {
        "import_rights_required", "import_too_large",  "import_too_long", "import_unsupported",
        "import_corrupt",         "import_unreadable", "import_failed",   "import_too_large"};
    return codes[v_.index()];
}

std::string_view ImportError::user_message() const noexcept {
    static constexpr std::string_view sentences[] = {
        "Turn on \"I made this or have the rights\" before importing.",
        "This file is larger than 500 MB.",
        "This audio is longer than 20 minutes.",
        "Quarn can import WAV, FLAC, MP3 or OGG Vorbis audio.",
        "This file is damaged or is not valid audio.",
        "The file could not be read.",
        "The take could not be saved to the Library.",
        "This audio takes more than 1 GB once decoded."};
    return sentences[v_.index()];
}

} // namespace quarn_library::import_audio::error
