#include "quarn_library/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace error_test {

namespace {

using namespace quarn_library::error;

TEST(LibraryError, DisplayTextsAndCauses) {
    const LibraryError unsupported = LibraryError::unsupported("track: missing field `id`");
    EXPECT_EQ(unsupported.display(),
              "library document has an unsupported shape: track: missing field `id`");
    EXPECT_EQ(unsupported.source(), nullptr);

    const LibraryError caused =
        LibraryError::caused("track storage is unavailable", IoError::from_errno(ENOENT));
    EXPECT_EQ(caused.display(), "track storage is unavailable");
    ASSERT_NE(caused.source(), nullptr);
    EXPECT_EQ(caused.source()->display(), std::strerror(ENOENT));

    const LibraryError io = IoError::from_errno(EACCES);
    EXPECT_EQ(io.display(), std::strerror(EACCES));
    EXPECT_EQ(io.source(), nullptr);
    const LibraryError own = IoError::of(std::errc::io_error, "background task failed");
    EXPECT_EQ(own.display(), "background task failed");

    const LibraryError empty = LibraryError::msg("");
    EXPECT_EQ(empty.display(), "");
    EXPECT_EQ(empty.source(), nullptr);

    const LibraryError json = quarn_json::Error{"expected value", 1, 3};
    EXPECT_EQ(json.display(), "expected value at line 1 column 3");
}

TEST(LibraryError, DebugForms) {
    EXPECT_EQ(LibraryError::msg("unknown track x").debug(), "Message(\"unknown track x\")");
    EXPECT_EQ(LibraryError::unsupported("a \"b\"").debug(), "UnsupportedDocument(\"a \\\"b\\\"\")");
    EXPECT_EQ(LibraryError::caused("outer", LibraryError::msg("inner")).debug(),
              "Caused { message: \"outer\", source: Message(\"inner\") }");
    EXPECT_EQ(LibraryError(IoError::from_errno(ENOENT)).debug().rfind("Io(", 0), 0u);
    // A line break or another control character in a text keeps the debug form on one line.
    EXPECT_EQ(LibraryError::msg("a\nb\x01").debug(), "Message(\"a\\nb\\u{1}\")");
}

} // namespace

} // namespace error_test
