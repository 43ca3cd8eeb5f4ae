#include "listing_dir.hpp"

#include "quarn_storage/tree.hpp"
#include "quarn_storage/utf8.hpp"

namespace quarn_library::detail {

std::expected<std::vector<std::string>, ListError>
utf8_entry_names(const std::filesystem::path& folder) {
    auto listing = quarn_storage::tree::list(folder);
    if (!listing.opened) return std::unexpected(ListError{true, error::IoError{listing.error, {}}});
    if (listing.error) return std::unexpected(ListError{false, error::IoError{listing.error, {}}});
    std::vector<std::string> names;
    for (auto& entry : listing.entries)
        if (quarn_storage::utf8::valid(entry.name)) names.push_back(std::move(entry.name));
    return names;
}

} // namespace quarn_library::detail
