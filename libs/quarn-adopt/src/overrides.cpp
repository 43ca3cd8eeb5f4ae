#include "quarn_adopt/overrides.hpp"

#include "quarn_adopt/fsx.hpp"

#include <sys/stat.h>

namespace quarn_adopt::overrides {

namespace fs = std::filesystem;

const Variable* variable_of(Root root) {
    for (const auto& v : kVariables)
        if (v.root == root) return &v;
    return nullptr;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
    auto it = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        if (o->empty()) continue; // a trailing separator
        while (it != inner.end() && it->empty())
            ++it;
        if (it == inner.end() || *it != *o) return false;
        ++it;
    }
    return true;
}

namespace {

bool overlaps(const fs::path& a, const fs::path& b) {
    return is_within(a, b) || is_within(b, a);
}

} // namespace

Result<std::vector<std::pair<Root, fs::path>>>
resolve(const fs::path& profile, const fs::path& heavy, probes::Probes& probes) {
    std::vector<std::pair<Root, fs::path>> accepted;
    for (const auto& variable : kVariables) {
        const auto value = probes.dir_override(variable.env);
        if (!value || value->empty()) continue;
        const fs::path folder(*value);
        if (fsx::same_path(folder, heavy / variable.folder)) continue;
        const auto overlap = [&] {
            return AdoptError(AdoptError::OverrideOverlap{std::string(variable.env), *value});
        };
        if (overlaps(folder, profile) || overlaps(folder, heavy)) return std::unexpected(overlap());
        for (const auto& [root, other] : accepted)
            if (overlaps(folder, other)) return std::unexpected(overlap());
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode))
            return std::unexpected(AdoptError(AdoptError::SymbolicLink{folder}));
        if (S_ISDIR(st.st_mode)) accepted.emplace_back(variable.root, folder);
    }
    return accepted;
}

} // namespace quarn_adopt::overrides
