#include "vexlo_shell/page_drawing.hpp"

#include <unistd.h>

#include <system_error>

namespace vexlo_shell::page_drawing {

bool has_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD") &&
            ::access(it->path().c_str(), R_OK | W_OK) == 0)
            return true;
    return false;
}

} // namespace vexlo_shell::page_drawing
