#include "quarn_adopt/error.hpp"

#include "quarn_storage/utf8.hpp"

#include <fmt/format.h>

namespace quarn_adopt {

std::string path_text(const std::filesystem::path& path) {
    return quarn_storage::utf8::lossy(path.native());
}

AdoptError AdoptError::io(std::string context, std::error_code error) {
    std::string text = error.message();
    return AdoptError(Io{std::move(context), error, std::move(text)});
}

AdoptError AdoptError::io(const std::filesystem::path& path, std::error_code error) {
    return io(path_text(path), error);
}

AdoptError AdoptError::io_text(std::string context, std::string text) {
    return AdoptError(Io{std::move(context), {}, std::move(text)});
}

AdoptError AdoptError::no_parent(const std::filesystem::path& path) {
    return io_text(path_text(path), "no parent folder");
}

namespace {

struct Display {
    std::string operator()(const AdoptError::ClassicRunning& e) const {
        return "Quarn (classic) is running (" + e.description +
               "). Close Quarn (classic) and try again.";
    }
    std::string operator()(const AdoptError::ProfileInUse& e) const {
        return "Another Quarn is already using this profile (" + e.description + ").";
    }
    std::string operator()(const AdoptError::MovePending& e) const {
        return "Open Quarn (classic) once to finish its storage move to " + e.target + ".";
    }
    std::string operator()(const AdoptError::SymbolicLink& e) const {
        return path_text(e.path) +
               " is a symbolic link; Quarn does not follow links in its data folders.";
    }
    std::string operator()(const AdoptError::OverrideOverlap& e) const {
        return e.variable + " points to " + e.path +
               ", which overlaps another Quarn data folder. Unset it or point it elsewhere.";
    }
    std::string operator()(const AdoptError::Disconnected& e) const {
        return "Connect " + path_text(e.path) + " and try again.";
    }
    std::string operator()(const AdoptError::NoSpace& e) const {
        return fmt::format(
            "Not enough free space for the backup in {}: {} bytes needed, {} bytes free.",
            path_text(e.folder), e.needed, e.free);
    }
    std::string operator()(const AdoptError::Unreadable& e) const {
        return path_text(e.path) + " could not be read (" + e.reason +
               "); it may be open in another program.";
    }
    std::string operator()(const AdoptError::Mismatch& e) const {
        return "The backup of " + path_text(e.path) + " does not match the original.";
    }
    std::string operator()(const AdoptError::Damaged& e) const {
        return "The backup at " + path_text(e.folder) + " is damaged: " + e.reason;
    }
    std::string operator()(const AdoptError::StorageUnavailable& e) const {
        return "Storage settings are unavailable: " + e.text;
    }
    std::string operator()(const AdoptError::Io& e) const {
        return e.context + ": " + e.error_text;
    }
};

} // namespace

std::string AdoptError::display() const {
    return std::visit(Display{}, value_);
}

} // namespace quarn_adopt
