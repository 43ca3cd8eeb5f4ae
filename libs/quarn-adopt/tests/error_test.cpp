#include "quarn_adopt/error.hpp"

#include <gtest/gtest.h>

namespace error_test {

using quarn_adopt::AdoptError;

TEST(AdoptErrors, EveryCaseReadsAsItsUserText) {
    const std::error_code enoent(ENOENT, std::system_category());
    const std::string enoent_text = enoent.message();
    const std::vector<std::pair<AdoptError, std::string>> cases{
        {AdoptError::ClassicRunning{"pid 7 on box"},
         "Quarn (classic) is running (pid 7 on box). Close Quarn (classic) and try again."},
        {AdoptError::ProfileInUse{"pid 8"}, "Another Quarn is already using this profile (pid 8)."},
        {AdoptError::MovePending{"/mnt/new"},
         "Open Quarn (classic) once to finish its storage move to /mnt/new."},
        {AdoptError::SymbolicLink{"/p/tracks/a"},
         "/p/tracks/a is a symbolic link; Quarn does not follow links in its data folders."},
        {AdoptError::OverrideOverlap{"QUARN_TRACKS_DIR", "/p/x"},
         "QUARN_TRACKS_DIR points to /p/x, which overlaps another Quarn data folder. Unset it or "
         "point it elsewhere."},
        {AdoptError::Disconnected{"/mnt/usb"}, "Connect /mnt/usb and try again."},
        // Plain decimal, no separators.
        {AdoptError::NoSpace{"/b", 1140850688, 1234567},
         "Not enough free space for the backup in /b: 1140850688 bytes needed, 1234567 bytes "
         "free."},
        {AdoptError::Unreadable{"/p/a.json", "busy"},
         "/p/a.json could not be read (busy); it may be open in another program."},
        {AdoptError::Mismatch{"/p/a.json"}, "The backup of /p/a.json does not match the original."},
        // No full stop after the reason.
        {AdoptError::Damaged{"/b", "the backup was never sealed"},
         "The backup at /b is damaged: the backup was never sealed"},
        {AdoptError::StorageUnavailable{"bad"}, "Storage settings are unavailable: bad"},
        {AdoptError::io("creating /b", enoent), "creating /b: " + enoent_text},
        // From a path alone: the path, ": " and the system text, no context word.
        {AdoptError::io(std::filesystem::path("/p/f"), enoent), "/p/f: " + enoent_text},
        {AdoptError::no_parent("/"), "/: no parent folder"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.display(), text);
}

TEST(AdoptErrors, PathsWithInvalidUtf8ShowTheReplacementCharacter) {
    const AdoptError e = AdoptError::Disconnected{std::filesystem::path("/mnt/\xff")};
    EXPECT_EQ(e.display(), "Connect /mnt/\xEF\xBF\xBD and try again.");
}

} // namespace error_test
