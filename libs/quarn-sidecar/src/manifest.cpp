#include "quarn_sidecar/manifest.hpp"

namespace quarn_sidecar::manifest {

bool is_node_script(std::string_view bin) {
    const auto cut = bin.find_last_of("/\\");
    const std::string_view name = cut == std::string_view::npos ? bin : bin.substr(cut + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot);
    return ext == ".js" || ext == ".cjs" || ext == ".mjs";
}

} // namespace quarn_sidecar::manifest
