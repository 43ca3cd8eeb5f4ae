#include "quarn_adopt/probes.hpp"

#include "quarn_storage/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace quarn_adopt::probes {

std::expected<FileId, std::error_code> Probes::file_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size)};
}

std::expected<void, std::error_code> Probes::link(const std::filesystem::path& existing,
                                                  const std::filesystem::path& created) {
    // No flag: a link at `existing` is linked as the link itself, never followed.
    if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, created.c_str(), 0) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
}

std::optional<std::string> Probes::data_dir_override() {
    return dir_override("QUARN_DATA_DIR");
}

std::optional<std::string> Probes::dir_override(std::string_view variable) {
    const char* value = std::getenv(std::string(variable).c_str());
    if (value == nullptr || !quarn_storage::utf8::valid(value)) return std::nullopt;
    return std::string(value);
}

void Probes::sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

void Probes::before_verify(const std::filesystem::path&) {}

} // namespace quarn_adopt::probes
