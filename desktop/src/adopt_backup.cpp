#include "quarn_desktop_lib/adopt_backup.hpp"

#include "quarn_desktop_lib/adopt_pre_restore.hpp"
#include "quarn_desktop_lib/adopt_probes.hpp"

#include "quarn_adopt/restore.hpp"
#include "quarn_adopt/state.hpp"

#include <chrono>

namespace quarn_desktop_lib::adopt_backup {

namespace fs = std::filesystem;
using quarn_adopt::AdoptError;
using quarn_adopt::path_text;

std::expected<fs::path, std::string> backup_of(const fs::path& profile) {
    auto marker = quarn_adopt::state::read_marker(profile);
    if (marker && marker->backup) {
        std::error_code ec;
        const fs::path backup = *marker->backup;
        if (fs::is_directory(backup, ec)) return backup;
    }
    return std::unexpected(std::string(kNoBackup));
}

std::string say(const AdoptError& error) {
    if (error.is<AdoptError::OverrideOverlap>())
        return error.display() + " Then quit and reopen Quarn.";
    return error.display();
}

quarn_json::Value answer(const Said& said) {
    quarn_json::Object o;
    o["ok"] = said.has_value();
    o["message"] = said ? *said : said.error();
    return o;
}

quarn_json::Value delete_backup(const fs::path& profile) {
    auto backup = backup_of(profile);
    if (!backup) return answer(std::unexpected(backup.error()));
    auto deleted = quarn_adopt::restore::delete_backup(*backup);
    if (!deleted) return answer(std::unexpected(say(deleted.error())));
    if (!*deleted) return answer(std::string("Backup deleted."));
    return answer("Backup deleted. Files that were not part of it were kept in " +
                  path_text(**deleted) + ".");
}

quarn_json::Value restore(const fs::path& profile) {
    auto backup = backup_of(profile);
    if (!backup) return answer(std::unexpected(backup.error()));
    adopt_probes::ShellProbes probes;
    auto asides =
        quarn_adopt::restore::restore(*backup, profile, std::chrono::system_clock::now(), probes);
    if (!asides) return answer(std::unexpected(say(asides.error())));
    std::string folders;
    for (const auto& a : *asides) {
        if (!folders.empty()) folders += ", ";
        folders += path_text(a);
    }
    return answer("Backup restored. The files it replaced are kept in " + folders +
                  ". Quarn restarts now.");
}

Said delete_pre_restore(const fs::path& profile) {
    const auto folders = adopt_pre_restore::find(profile);
    if (folders.empty())
        return std::unexpected(std::string("There are no set-aside files to delete."));
    std::vector<std::string> errors;
    std::vector<std::string> kept;
    for (const auto& folder : folders) {
        auto gone = quarn_adopt::restore::delete_pre_restore(folder);
        if (!gone)
            errors.push_back(gone.error().display());
        else if (!*gone)
            kept.push_back(path_text(folder));
    }
    const auto join = [](const std::vector<std::string>& items, std::string_view sep) {
        std::string out;
        for (const auto& i : items) {
            if (!out.empty()) out += sep;
            out += i;
        }
        return out;
    };
    std::string message = "Deleted the set-aside files in " +
                          std::to_string(folders.size() - errors.size()) + " of " +
                          std::to_string(folders.size()) + " folders.";
    if (!kept.empty())
        message +=
            " These folders stay because they also hold other files: " + join(kept, ", ") + ".";
    if (errors.empty()) return message;
    return std::unexpected(message + " Not deleted: " + join(errors, " "));
}

std::vector<fs::path> sealed_targets(const quarn_adopt::manifest::Manifest& m) {
    std::vector<fs::path> out{m.roots.backup};
    if (m.roots.heavy_backup) out.emplace_back(*m.roots.heavy_backup);
    for (const auto& o : m.roots.overrides)
        out.emplace_back(o.backup);
    return out;
}

} // namespace quarn_desktop_lib::adopt_backup
