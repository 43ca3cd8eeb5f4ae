#include "quarn_plugins/zip_guard.hpp"

#include "quarn_contract/names.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/pread.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quarn_plugins::zip_guard {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kEntrySize = 46;
// Far more than the directory of any pack: 100,000 entries with long names.
constexpr std::uint64_t kMaxDirectoryBytes = 64ull << 20;

std::uint64_t little(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// `size` bytes at `offset`, all of them, or an error text.
std::expected<std::string, std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    auto got = quarn_storage::pread_full(fd, out.data(), size, offset);
    if (!got || *got != size)
        return std::unexpected(std::string("archive directory could not be read"));
    return out;
}

} // namespace

std::string quoted(std::string_view text) {
    std::string out;
    quarn_json::append_string(out, text);
    return out;
}

Result<void> assert_safe_zip_entry(std::string_view name, std::uint32_t attributes) {
    if (((attributes >> 16) & 0170000u) == 0120000u)
        return std::unexpected(
            PluginError::unsafe_zip_entry("archive entry " + quoted(name) + " is a symlink"));
    bool unsafe = name.starts_with('/') ||
                  name.find_first_of(std::string_view("?*\\:><|\0", 8)) != std::string_view::npos;
    std::size_t start = 0;
    while (!unsafe && start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::string_view component =
            name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (!component.empty() &&
            (component == ".." || quarn_contract::names::is_device_name(component)))
            unsafe = true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (unsafe)
        return std::unexpected(
            PluginError::unsafe_zip_entry("archive entry " + quoted(name) + " has an unsafe name"));
    return {};
}

std::expected<std::vector<std::string>, std::string> raw_entry_names(int fd) {
    const auto unreadable = [] {
        return std::unexpected(std::string("archive directory could not be read"));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndSize)) return unreadable();
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    // The end record is the last thing in the file but for a comment of at most 65535 bytes.
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndSize + 0xffff);
    auto tail = read_at(fd, file_size - tail_size, static_cast<std::size_t>(tail_size));
    if (!tail) return std::unexpected(tail.error());
    std::size_t end = tail->size() - kEndSize + 1;
    for (;;) {
        if (end == 0) return unreadable();
        --end;
        if (little(*tail, end, 4) == kEndSignature &&
            end + kEndSize + little(*tail, end + 20, 2) <= tail->size())
            break;
    }
    const std::uint64_t end_offset = file_size - tail_size + end;
    std::uint64_t entries = little(*tail, end + 10, 2);
    std::uint64_t dir_size = little(*tail, end + 12, 4);
    std::uint64_t dir_offset = little(*tail, end + 16, 4);
    if (entries == 0xffff || dir_size == 0xffffffff || dir_offset == 0xffffffff) {
        if (end_offset < kEnd64LocatorSize) return unreadable();
        auto locator = read_at(fd, end_offset - kEnd64LocatorSize, kEnd64LocatorSize);
        if (!locator) return std::unexpected(locator.error());
        if (little(*locator, 0, 4) != kEnd64LocatorSignature) return unreadable();
        const std::uint64_t end64_offset = little(*locator, 8, 8);
        if (end64_offset > file_size || file_size - end64_offset < kEnd64Size) return unreadable();
        auto end64 = read_at(fd, end64_offset, kEnd64Size);
        if (!end64) return std::unexpected(end64.error());
        if (little(*end64, 0, 4) != kEnd64Signature) return unreadable();
        entries = little(*end64, 32, 8);
        dir_size = little(*end64, 40, 8);
        dir_offset = little(*end64, 48, 8);
    }
    if (dir_offset > file_size || dir_size > file_size - dir_offset) return unreadable();
    if (dir_size > kMaxDirectoryBytes)
        return std::unexpected(std::string("archive directory is too large"));
    auto dir = read_at(fd, dir_offset, static_cast<std::size_t>(dir_size));
    if (!dir) return std::unexpected(dir.error());

    std::vector<std::string> names;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (dir->size() - at < kEntrySize || little(*dir, at, 4) != kEntrySignature)
            return unreadable();
        const std::size_t name_size = little(*dir, at + 28, 2);
        const std::size_t extra_size = little(*dir, at + 30, 2);
        const std::size_t comment_size = little(*dir, at + 32, 2);
        const std::size_t record = kEntrySize + name_size + extra_size + comment_size;
        if (dir->size() - at < record) return unreadable();
        names.push_back(dir->substr(at + kEntrySize, name_size));
        at += record;
    }
    return names;
}

} // namespace quarn_plugins::zip_guard
