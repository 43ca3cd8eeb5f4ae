#include "vexlo_protocol/path.hpp"

namespace vexlo_protocol::path {

bool is_safe_rel_path(std::string_view text) {
    if (text.empty() || text.front() == '/') return false;
    if (text.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        const std::string_view piece = text.substr(start, slash - start);
        if (!piece.empty()) {
            if (piece == "..") return false;
            if (piece != "." && (piece.back() == '.' || piece.back() == ' ')) return false;
        }
        start = slash + 1;
    }
    return true;
}

} // namespace vexlo_protocol::path

namespace vexlo_protocol::path {

namespace {
bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
} // namespace

bool is_safe_segment(std::string_view text) {
    if (text.empty() || text.size() > 128 || !ascii_alnum(text.front())) return false;
    for (char c : text.substr(1))
        if (!ascii_alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
    return text.find("..") == std::string_view::npos;
}

} // namespace vexlo_protocol::path
