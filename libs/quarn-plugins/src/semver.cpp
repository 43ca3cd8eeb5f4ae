#include "quarn_plugins/semver.hpp"

#include "quarn_contract/jsstr/parse.hpp"
#include "quarn_json/ascii.hpp"

#include <vector>

namespace quarn_plugins::semver {
namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

bool is_numeric(std::string_view id) {
    return !id.empty() && quarn_json::ascii::all_digits(id);
}

std::string_view strip_zeros(std::string_view id) {
    const std::size_t first = id.find_first_not_of('0');
    return first == std::string_view::npos ? id.substr(id.size() - 1) : id.substr(first);
}

double compare_prerelease(std::string_view left, std::string_view right) {
    const auto l = split(left, '.');
    const auto r = split(right, '.');
    const std::size_t n = std::max(l.size(), r.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= l.size()) return -1;
        if (i >= r.size()) return 1;
        const std::string_view a = l[i];
        const std::string_view b = r[i];
        if (a == b) continue;
        const bool an = is_numeric(a);
        const bool bn = is_numeric(b);
        if (an && bn) {
            const std::string_view sa = strip_zeros(a);
            const std::string_view sb = strip_zeros(b);
            if (sa.size() != sb.size())
                return static_cast<double>(sa.size()) - static_cast<double>(sb.size());
            return sa < sb ? -1 : 1;
        }
        if (an) return -1;
        if (bn) return 1;
        return a < b ? -1 : 1;
    }
    return 0;
}

} // namespace

std::pair<std::string, std::optional<std::string>> split_precedence(std::string_view version) {
    const std::size_t plus = version.find('+');
    if (plus != std::string_view::npos) version = version.substr(0, plus);
    const std::size_t dash = version.find('-');
    if (dash == std::string_view::npos) return {std::string(version), std::nullopt};
    return {std::string(version.substr(0, dash)), std::string(version.substr(dash + 1))};
}

double compare_semver_js(std::string_view left, std::string_view right) {
    const auto [lcore, lpre] = split_precedence(left);
    const auto [rcore, rpre] = split_precedence(right);
    const auto lp = split(lcore, '.');
    const auto rp = split(rcore, '.');
    for (std::size_t i = 0; i < 3; ++i) {
        const double a = i < lp.size() ? quarn_contract::jsstr::js_number_from_str(lp[i]) : 0.0;
        const double b = i < rp.size() ? quarn_contract::jsstr::js_number_from_str(rp[i]) : 0.0;
        const double d = a - b;
        if (d != 0 || d != d) return d;
    }
    if (!lpre && !rpre) return 0;
    if (!lpre) return 1;
    if (!rpre) return -1;
    return compare_prerelease(*lpre, *rpre);
}

} // namespace quarn_plugins::semver
