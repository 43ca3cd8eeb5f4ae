#include "quarn_library/folders.hpp"

#include "quarn_contract/jsstr/strings.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <set>

namespace quarn_library::folders {

namespace {

constexpr double kMaxSortOrder = 9007199254740991.0;
constexpr std::size_t kMaxNameUnits = 80;

// The text lower-cased by the root locale's full mappings, back in UTF-8 so that byte order is
// code point order. Malformed input is compared as it is.
std::string lower(std::string_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX / 3))
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    std::u16string utf16(text.size(), u'\0');
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &len16, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::string(text);
    utf16.resize(static_cast<std::size_t>(len16));
    std::u16string low(utf16.size() + 16, u'\0');
    int32_t n = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        n = u_strToLower(low.data(), static_cast<int32_t>(low.size()), utf16.data(),
                         static_cast<int32_t>(utf16.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            low.assign(static_cast<std::size_t>(n), u'\0');
            continue;
        }
        break;
    }
    if (U_FAILURE(status)) return std::string(text);
    low.resize(static_cast<std::size_t>(n));
    std::string out(low.size() * 3, '\0');
    int32_t len8 = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, low.data(),
                static_cast<int32_t>(low.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(len8));
    return out;
}

int cmp_number(double a, double b) {
    if (a < b) return -1;
    if (a > b) return 1;
    return 0; // equal or unordered
}

std::optional<double> finite_number(const json::Json* v) {
    if (!v) return std::nullopt;
    auto d = quarn_json::number_as_double(*v);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

std::string_view text_of(const json::Json* v) {
    if (!v || !v->is_string()) return {};
    return v->get_string();
}

} // namespace

int compare(const FolderRecord& a, const FolderRecord& b) {
    if (int c = cmp_number(a.sort_order, b.sort_order)) return c;
    const std::string la = lower(a.name);
    const std::string lb = lower(b.name);
    if (int c = la.compare(lb)) return c < 0 ? -1 : 1;
    return cmp_number(a.created_at, b.created_at);
}

std::vector<FolderRecord> sort_folders(const std::vector<FolderRecord>& folders) {
    std::vector<FolderRecord> out = folders;
    std::stable_sort(out.begin(), out.end(), [](const FolderRecord& a, const FolderRecord& b) {
        return compare(a, b) < 0;
    });
    return out;
}

void compact_folder_order(std::vector<FolderRecord>& folders) {
    std::vector<std::size_t> order(folders.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return compare(folders[a], folders[b]) < 0;
    });
    for (std::size_t k = 0; k < order.size(); ++k)
        folders[order[k]].sort_order = static_cast<double>(k);
}

std::vector<FolderRecord> normalize_folders(const json::Json* value) {
    using quarn_contract::jsstr::js_trim;
    using quarn_contract::jsstr::utf16_len;
    std::vector<FolderRecord> kept;
    if (!value || !value->is_array()) return kept;
    std::set<std::string, std::less<>> ids;
    for (const auto& element : value->get_array()) {
        if (!element.is_object()) continue;
        const auto& o = element.get_object();
        const auto created = finite_number(json::get(o, "createdAt"));
        if (!created) continue;
        const std::string id(js_trim(text_of(json::get(o, "id"))));
        if (id.empty() || ids.contains(id)) continue;
        const auto sort = finite_number(json::get(o, "sortOrder"));
        if (!sort || *sort != std::trunc(*sort) || *sort < 0 || *sort > kMaxSortOrder) continue;
        const std::string name(js_trim(text_of(json::get(o, "name"))));
        if (name.empty() || utf16_len(name) > kMaxNameUnits) continue;
        FolderRecord f{id, name, *created, *sort, std::nullopt};
        if (const auto* p = json::get(o, "parentId"); p && p->is_string()) {
            std::string parent(js_trim(p->get_string()));
            if (!parent.empty()) f.parent_id = std::move(parent);
        }
        ids.insert(id);
        kept.push_back(std::move(f));
    }

    auto find = [&](std::string_view id) -> FolderRecord* {
        for (auto& f : kept)
            if (f.id == id) return &f;
        return nullptr;
    };
    for (auto& f : kept) {
        if (!f.parent_id) continue;
        if (*f.parent_id == f.id || !find(*f.parent_id)) {
            f.parent_id.reset();
            continue;
        }
        std::set<std::string, std::less<>> seen{f.id};
        const FolderRecord* at = find(*f.parent_id);
        while (at) {
            if (seen.contains(at->id)) {
                f.parent_id.reset();
                break;
            }
            seen.insert(at->id);
            if (!at->parent_id) break;
            at = find(*at->parent_id);
        }
    }
    compact_folder_order(kept);
    return sort_folders(kept);
}

} // namespace quarn_library::folders
