#include "quarn_stems/error.hpp"

namespace quarn_stems::error {

std::string StemError::display() const {
    if (const auto* text = message()) return *text;
    return io_error().message();
}

} // namespace quarn_stems::error
