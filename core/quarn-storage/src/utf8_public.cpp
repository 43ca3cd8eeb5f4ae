#include "quarn_storage/utf8.hpp"

#include "utf8.hpp"

namespace quarn_storage::utf8 {

bool valid(std::string_view bytes) {
    return detail::valid_utf8(bytes);
}

std::string lossy(std::string_view bytes) {
    return detail::lossy_utf8(bytes);
}

} // namespace quarn_storage::utf8
