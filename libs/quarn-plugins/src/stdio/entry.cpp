#include "quarn_plugins/stdio/entry.hpp"

#include "quarn_plugins/zip_guard.hpp"

namespace quarn_plugins::stdio::entry {
namespace {

std::string problem(std::string_view entry, std::string_view what) {
    return "entry " + zip_guard::quoted(entry) + " for linux " + std::string(what);
}

} // namespace

std::optional<std::string> check_entry(std::string_view e) {
    if (e.empty()) return problem(e, "is missing");
    if (e.find(':') != std::string_view::npos || e.find('\0') != std::string_view::npos)
        return problem(e, "may not hold ':' or NUL");
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = e.find_first_of("/\\", start);
        const std::string_view piece =
            e.substr(start, sep == std::string_view::npos ? e.npos : sep - start);
        if (piece.empty() || piece == "." || piece == "..")
            return problem(e, "escapes the manifest directory");
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    return std::nullopt;
}

} // namespace quarn_plugins::stdio::entry
