#include "quarn_library/trash.hpp"

#include "quarn_storage/hash.hpp"

namespace quarn_library::trash {

std::string empty_trash_token(std::span<const std::string> ids) {
    quarn_storage::hash::Hasher hasher;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) hasher.update("\n");
        hasher.update(ids[i]);
    }
    return std::string(kTokenPrefix) + hasher.finish_hex();
}

} // namespace quarn_library::trash
