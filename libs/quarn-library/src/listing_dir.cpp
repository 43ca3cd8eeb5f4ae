#include "listing_dir.hpp"

#include "quarn_storage/utf8.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>

namespace quarn_library::detail {

namespace {

struct CloseDir {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

} // namespace

std::expected<std::vector<std::string>, ListError>
utf8_entry_names(const std::filesystem::path& folder) {
    std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
    if (!dir) return std::unexpected(ListError{true, error::IoError::from_errno(errno)});
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0)
                return std::unexpected(ListError{false, error::IoError::from_errno(errno)});
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (quarn_storage::utf8::valid(name)) names.emplace_back(name);
    }
    return names;
}

} // namespace quarn_library::detail
