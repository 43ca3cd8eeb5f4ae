#include "quarn_library/external_analysis_types.hpp"

namespace quarn_library::external_analysis_types {

quarn_json::Result<std::string> RawJsonText::read(quarn_json::In& in) {
    auto text = in.raw();
    if (!text) return std::unexpected(text.error());
    return std::string(*text);
}

} // namespace quarn_library::external_analysis_types
