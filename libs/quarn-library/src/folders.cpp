#include "quarn_library/folders.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/names.hpp"
#include "quarn_contract/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quarn_library::folders {

namespace {

using quarn_contract::unicode::to_lower;

int cmp_number(double a, double b) {
    if (a < b) return -1;
    if (a > b) return 1;
    return 0; // equal or unordered
}

// compare() with the lower-cased names computed once per folder instead of once per comparison.
int compare_keyed(const FolderRecord& a, const std::string& la, const FolderRecord& b,
                  const std::string& lb) {
    if (int c = cmp_number(a.sort_order, b.sort_order)) return c;
    if (int c = la.compare(lb)) return c < 0 ? -1 : 1;
    return cmp_number(a.created_at, b.created_at);
}

// Positions of the list in display order (stable).
std::vector<std::size_t> display_order(const std::vector<FolderRecord>& folders) {
    std::vector<std::string> lowered;
    lowered.reserve(folders.size());
    for (const auto& f : folders)
        lowered.push_back(to_lower(f.name));
    std::vector<std::size_t> order(folders.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return compare_keyed(folders[a], lowered[a], folders[b], lowered[b]) < 0;
    });
    return order;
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

const FolderRecord* find(const std::vector<FolderRecord>& folders, std::string_view id) {
    for (const auto& f : folders)
        if (f.id == id) return &f;
    return nullptr;
}

// Removes the parent of every folder whose chain of parents runs into a loop, with the result of
// visiting the folders one by one in list order, each on the list as repaired so far, and walking
// its chain until it ends or meets a folder again.
//
// That visit is order-dependent but has a closed form. A chain that ends (at a folder without a
// parent) keeps ending whatever is removed later, so only folders whose chain runs into a loop
// can lose their parent. Such a folder loses it exactly when every folder above it (the rest of
// its chain and the whole loop) comes later in the list: an earlier one was visited first and
// either lost its parent itself, which ends this chain there, or already had a chain that ends.
// On the loop itself that leaves only the loop's first folder in list order. So one pass over
// the graph that gives each folder the least list position reachable from it decides them all.
void break_parent_loops(std::vector<FolderRecord>& kept) {
    constexpr std::size_t kNone = SIZE_MAX;
    const std::size_t n = kept.size();
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        index.emplace(kept[i].id, i);

    std::vector<std::size_t> parent(n, kNone);
    for (std::size_t i = 0; i < n; ++i) {
        if (!kept[i].parent_id) continue;
        auto it = index.find(*kept[i].parent_id);
        if (it == index.end()) {
            kept[i].parent_id.reset(); // names no folder
            continue;
        }
        parent[i] = it->second; // a folder that is its own parent is a loop of one
    }

    enum : std::uint8_t { Unvisited, OnPath, Done };
    std::vector<std::uint8_t> state(n, Unvisited);
    std::vector<std::size_t> least(n, kNone); // least position reachable, the folder included
    std::vector<std::uint8_t> looping(n, 0);  // the chain runs into a loop
    std::vector<std::uint8_t> on_loop(n, 0);
    std::vector<std::size_t> path;
    std::vector<std::size_t> place(n, kNone); // position on `path` while OnPath
    for (std::size_t start = 0; start < n; ++start) {
        if (state[start] != Unvisited) continue;
        path.clear();
        std::size_t v = start;
        while (v != kNone && state[v] == Unvisited) {
            state[v] = OnPath;
            place[v] = path.size();
            path.push_back(v);
            v = parent[v];
        }
        std::size_t unwind_from = path.size();
        if (v != kNone && state[v] == OnPath) {
            const std::size_t first = place[v];
            std::size_t m = kNone;
            for (std::size_t k = first; k < path.size(); ++k)
                m = std::min(m, path[k]);
            for (std::size_t k = first; k < path.size(); ++k) {
                least[path[k]] = m;
                looping[path[k]] = 1;
                on_loop[path[k]] = 1;
                state[path[k]] = Done;
            }
            unwind_from = first;
        }
        for (std::size_t k = unwind_from; k-- > 0;) {
            const std::size_t u = path[k];
            const std::size_t p = parent[u];
            if (p == kNone) {
                least[u] = u;
            } else {
                least[u] = std::min(u, least[p]);
                looping[u] = looping[p];
            }
            state[u] = Done;
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        if (!looping[i]) continue;
        const bool first_visited = on_loop[i] ? least[i] == i : i < least[parent[i]];
        if (first_visited) kept[i].parent_id.reset();
    }
}

} // namespace

error::LibraryError unknown_folder(std::string_view id) {
    return error::LibraryError::msg("unknown folder " + std::string(id));
}

error::Result<std::string> folder_name(std::string_view requested) {
    const std::string_view name = quarn_contract::jsstr::js_trim(requested);
    if (name.empty()) return error::fail("folder name is required");
    if (quarn_contract::names::over_cap(name))
        return error::fail("folder name must be 80 characters or fewer");
    return std::string(name);
}

error::Result<std::string> user_folder_name(std::string_view requested) {
    auto name = folder_name(quarn_contract::names::cleaned(requested));
    if (!name) return name;
    const std::string lowered = to_lower(*name);
    if (lowered == "no folder" || lowered == "all tracks")
        return error::fail("\"" + *name + "\" is reserved by the Library");
    return name;
}

error::Result<void> assert_unique_folder_name(const std::vector<FolderRecord>& folders,
                                              std::string_view name,
                                              std::optional<std::string_view> ignore_id) {
    const std::string wanted = to_lower(name);
    for (const auto& f : folders) {
        if (ignore_id && f.id == *ignore_id) continue;
        if (to_lower(f.name) == wanted)
            return error::fail("a folder named \"" + std::string(name) + "\" already exists");
    }
    return {};
}

int compare(const FolderRecord& a, const FolderRecord& b) {
    return compare_keyed(a, to_lower(a.name), b, to_lower(b.name));
}

std::vector<FolderRecord> sort_folders(const std::vector<FolderRecord>& folders) {
    std::vector<FolderRecord> out;
    out.reserve(folders.size());
    for (std::size_t i : display_order(folders))
        out.push_back(folders[i]);
    return out;
}

void compact_folder_order(std::vector<FolderRecord>& folders) {
    const auto order = display_order(folders);
    for (std::size_t k = 0; k < order.size(); ++k)
        folders[order[k]].sort_order = static_cast<double>(k);
}

error::Result<FolderRecord> insert_folder(std::vector<FolderRecord>& folders,
                                          std::string_view requested, std::string id, double now) {
    auto name = user_folder_name(requested);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto unique = assert_unique_folder_name(folders, *name); !unique)
        return std::unexpected(std::move(unique.error()));
    // The last folder in display order has the largest sort order, its first key.
    double next = 0;
    if (!folders.empty()) {
        double last = folders.front().sort_order;
        for (const auto& f : folders)
            if (f.sort_order > last) last = f.sort_order;
        if (last == kMaxSortOrder) {
            compact_folder_order(folders);
            next = static_cast<double>(folders.size());
        } else {
            next = last + 1;
        }
    }
    FolderRecord record{std::move(id), std::move(*name), now, next, std::nullopt};
    folders.push_back(record);
    return record;
}

error::Result<Renamed> update_folder_name(std::vector<FolderRecord>& folders, std::string_view id,
                                          std::string_view requested) {
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&](const FolderRecord& f) { return f.id == id; });
    if (it == folders.end()) return std::unexpected(unknown_folder(id));
    auto name = user_folder_name(requested);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto unique = assert_unique_folder_name(folders, *name, id); !unique)
        return std::unexpected(std::move(unique.error()));
    if (*name == it->name) return Renamed{*it, false};
    it->name = std::move(*name);
    return Renamed{*it, true};
}

error::Result<FolderRecord> delete_folder(std::vector<FolderRecord>& folders,
                                          std::vector<store::TrackRecord>& tracks,
                                          std::string_view id, double now) {
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&](const FolderRecord& f) { return f.id == id; });
    if (it == folders.end()) return std::unexpected(unknown_folder(id));
    FolderRecord removed = std::move(*it);
    folders.erase(it);
    for (auto& f : folders)
        if (f.parent_id && *f.parent_id == removed.id) f.parent_id = removed.parent_id;
    for (auto& t : tracks) {
        if (t.folder_id && *t.folder_id == removed.id) {
            t.folder_id.reset();
            t.updated_at = quarn_json::Finite::or_zero(now);
        }
    }
    return removed;
}

error::Result<bool> assign_track_folder(const std::vector<FolderRecord>& folders,
                                        store::TrackRecord& track,
                                        std::optional<std::string_view> folder_id, double now) {
    if (folder_id && folder_id->empty()) folder_id.reset();
    if (folder_id && !find(folders, *folder_id)) return std::unexpected(unknown_folder(*folder_id));
    const bool same = folder_id ? track.folder_id && *track.folder_id == *folder_id
                                : !track.folder_id.has_value();
    if (same) return false;
    if (folder_id)
        track.folder_id = std::string(*folder_id);
    else
        track.folder_id.reset();
    track.updated_at = quarn_json::Finite::or_zero(now);
    return true;
}

std::vector<FolderRecord> normalize_folders(const json::Json* value) {
    using quarn_contract::jsstr::js_trim;
    std::vector<FolderRecord> kept;
    if (!value || !value->is_array()) return kept;
    std::unordered_set<std::string> ids;
    for (const auto& element : value->get_array()) {
        if (!element.is_object()) continue;
        const auto& o = element.get_object();
        const auto created = finite_number(json::get(o, "createdAt"));
        if (!created) continue;
        const std::string id(js_trim(text_of(json::get(o, "id"))));
        if (id.empty() || ids.contains(id)) continue;
        const auto sort = finite_number(json::get(o, "sortOrder"));
        if (!sort || *sort != std::trunc(*sort) || *sort < 0 || *sort > kMaxSortOrder) continue;
        auto name = folder_name(text_of(json::get(o, "name")));
        if (!name) continue;
        FolderRecord f{id, std::move(*name), *created, *sort, std::nullopt};
        if (const auto* p = json::get(o, "parentId"); p && p->is_string()) {
            std::string parent(js_trim(p->get_string()));
            if (!parent.empty()) f.parent_id = std::move(parent);
        }
        ids.insert(id);
        kept.push_back(std::move(f));
    }
    break_parent_loops(kept);
    compact_folder_order(kept);
    return sort_folders(kept);
}

} // namespace quarn_library::folders
