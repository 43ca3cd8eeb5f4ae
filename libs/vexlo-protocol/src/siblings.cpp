#include "vexlo_protocol/siblings.hpp"

#include "vexlo_protocol/path.hpp"

#include "quarn_json/utf8.hpp"
#include "quarn_log/log.hpp"
#include "quarn_process/gone.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace vexlo_protocol::siblings {

using manifest::error::debug_quoted;

namespace {
std::string path_text(const fs::path& p) {
    return quarn_storage::utf8::lossy(p.native());
}
} // namespace

SiblingError SiblingError::io(std::string op, const fs::path& path, std::error_code error) {
    SiblingError e;
    e.kind = Kind::Io;
    e.op = std::move(op);
    e.path = path_text(path);
    e.error = error;
    return e;
}

std::string SiblingError::text() const {
    switch (kind) {
    case Kind::UnsafeAppId:
        return "unsafe vexlo app id " + debug_quoted(value);
    case Kind::UnsafeIconName:
        return "unsafe icon file name " + debug_quoted(value);
    case Kind::Refused:
        return "refused: " + manifest::error::joined(refusals);
    case Kind::Serialise:
        return "manifest serialise failed: " + value;
    case Kind::Io:
        return op + " " + path + ": " + error.message();
    }
    return {};
}

} // namespace vexlo_protocol::siblings

namespace vexlo_protocol::siblings::roots {

namespace {
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || *v == '\0') return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}
SiblingError unsafe_id(std::string_view id) {
    SiblingError e;
    e.kind = SiblingError::Kind::UnsafeAppId;
    e.value = std::string(id);
    return e;
}
} // namespace

std::optional<VexloRoots> VexloRoots::from_env(bool windows) {
    if (windows) {
        const char* local = std::getenv("LOCALAPPDATA");
        if (!local) return std::nullopt;
        VexloRoots r;
        r.data = fs::path(local) / "Vexlo";
        r.run = r.data / "run";
        return r;
    }
    std::optional<fs::path> base = absolute_env("XDG_DATA_HOME");
    if (!base) {
        auto home = absolute_env("HOME");
        if (!home) return std::nullopt;
        base = *home / ".local" / "share";
    }
    VexloRoots r;
    r.data = *base / "vexlo";
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR"))
        r.run = *runtime / "vexlo";
    else
        r.run = r.data / "run";
    return r;
}

std::optional<VexloRoots> VexloRoots::for_user() {
    return from_env(false);
}

std::expected<fs::path, SiblingError> VexloRoots::app_dir(std::string_view id) const {
    if (!path::is_safe_segment(id)) return std::unexpected(unsafe_id(id));
    return data / "apps" / std::string(id);
}

std::expected<fs::path, SiblingError> VexloRoots::advert_path(std::string_view id) const {
    if (!path::is_safe_segment(id)) return std::unexpected(unsafe_id(id));
    return run / (std::string(id) + ".json");
}

} // namespace vexlo_protocol::siblings::roots

namespace vexlo_protocol::siblings::fsio {

namespace {
std::atomic<std::uint64_t> SEQ{0};
std::error_code last_error() {
    return {errno, std::generic_category()};
}
} // namespace

std::expected<void, SiblingError> restrict(const fs::path& path, bool dir) {
    if (::chmod(path.c_str(), dir ? 0700 : 0600) != 0)
        return std::unexpected(SiblingError::io("chmod", path, last_error()));
    return {};
}

std::expected<void, SiblingError> ensure_dir(const fs::path& path, bool private_mode) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(SiblingError::io("create dir", path, ec));
    if (private_mode) return restrict(path, true);
    return {};
}

namespace {
// A write of one of these files stages a few kilobytes: a temporary untouched this long belongs
// to no write running now, whatever process its number names now.
constexpr std::chrono::minutes kStaleTemporary{10};

// Removes the temporaries of `leaf` that writers which died left in `folder`:
// ".<leaf>.<pid>.<n>.tmp" whose process is gone, or that is older than any write. A live
// process's fresh temporary is left alone (the folder is shared by every program of the user);
// an old one is a dead writer's whose number was given to another process since.
void sweep_dead_temporaries(const fs::path& folder, const std::string& leaf) {
    const std::string head = "." + leaf + ".";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(head) || !name.ends_with(".tmp")) continue;
        const std::string_view rest =
            std::string_view(name).substr(head.size(), name.size() - head.size() - 4);
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) continue;
        const auto digits = [](std::string_view v) {
            return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        const std::string_view pid = rest.substr(0, dot);
        if (!digits(pid) || !digits(rest.substr(dot + 1)) || pid.size() > 9) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        const bool stale = std::chrono::system_clock::now() - changed >= kStaleTemporary;
        if (!stale && !quarn_process::gone(static_cast<pid_t>(std::stol(std::string(pid)))))
            continue;
        ::unlink(it->path().c_str());
    }
}
} // namespace

std::expected<void, SiblingError> write_atomic(const fs::path& path, std::string_view bytes,
                                               bool private_mode) {
    std::string leaf = path.filename().native();
    if (leaf.empty() || !quarn_json::utf8::is_valid(leaf)) leaf = "file";
    sweep_dead_temporaries(path.parent_path(), leaf);
    // The temporary carries the writer's process id: every program of the user writes here, and
    // the sweep above tells a dead writer's temporary from a live one's by it.
    const fs::path tmp = path.parent_path() / ("." + leaf + "." + std::to_string(::getpid()) + "." +
                                               std::to_string(SEQ.fetch_add(1)) + ".tmp");
    quarn_storage::atomic::AtomicOptions options;
    options.mode = private_mode ? 0600 : 0644;
    const quarn_storage::atomic::AtomicWrite writer(path, tmp, options);
    if (auto staged = writer.stage_blocking(bytes); !staged) {
        std::error_code ec;
        const bool created = fs::exists(fs::symlink_status(tmp, ec));
        (void)writer.discard_blocking();
        return std::unexpected(SiblingError::io(created ? "write" : "create", tmp, staged.error()));
    }
    if (auto committed = writer.commit_blocking(); !committed) {
        // The temporary is gone once the rename is done: then only the folder's sync failed.
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(tmp, ec)))
            return std::unexpected(SiblingError::io("sync", path.parent_path(), committed.error()));
        (void)writer.discard_blocking();
        return std::unexpected(SiblingError::io("rename", path, committed.error()));
    }
    return {};
}

} // namespace vexlo_protocol::siblings::fsio

namespace vexlo_protocol::siblings::registry {

namespace {
constexpr std::string_view kTarget = "vexlo_protocol::siblings::registry";

std::expected<std::string, SiblingError> checked_text(const manifest::VexloPlugin& plugin) {
    const std::string text = manifest::to_pretty_text(plugin);
    auto outcome = manifest::check::parse_vexlo_plugin(text);
    SiblingError e;
    e.kind = SiblingError::Kind::Refused;
    if (auto* unknown = std::get_if<manifest::error::UnknownSchema>(&outcome)) {
        e.refusals.push_back(manifest::error::VexloRefusal::malformed(
            "schema " + manifest::error::debug_schema(unknown->schema) + " is not vexlo-plugin/1"));
        return std::unexpected(std::move(e));
    }
    if (auto* refused = std::get_if<manifest::error::Refused>(&outcome)) {
        e.refusals = refused->refusals;
        return std::unexpected(std::move(e));
    }
    return text;
}

bool same_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    // A larger file is not the same: it is not read past the bytes it is compared with.
    auto stored = quarn_storage::read_document(path, bytes.size());
    if (!stored) return false;
    return stored->size() == bytes.size() &&
           std::equal(bytes.begin(), bytes.end(), stored->begin(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
} // namespace

std::string_view registration_name(Registration r) {
    switch (r) {
    case Registration::Written:
        return "Written";
    case Registration::Healed:
        return "Healed";
    case Registration::Unchanged:
        return "Unchanged";
    }
    return {};
}

std::expected<Registration, SiblingError> ensure_registered(const roots::VexloRoots& roots,
                                                            const manifest::VexloPlugin& plugin,
                                                            const Files& files) {
    auto text = checked_text(plugin);
    if (!text) return std::unexpected(std::move(text.error()));
    for (const auto& [name, bytes] : files)
        if (!path::is_safe_segment(name)) {
            SiblingError e;
            e.kind = SiblingError::Kind::UnsafeIconName;
            e.value = name;
            return std::unexpected(std::move(e));
        }
    auto dir = roots.app_dir(plugin.id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const fs::path manifest_path = *dir / manifest::kFileName;

    Registration result = Registration::Written;
    auto stored = manifest::check::read_vexlo_plugin(manifest_path);
    auto* valid = std::get_if<manifest::error::Valid<manifest::VexloPlugin>>(&stored);
    struct stat st {};
    if (valid && valid->record == plugin)
        result = Registration::Unchanged;
    else if (::stat(manifest_path.c_str(), &st) == 0)
        result = Registration::Healed;

    if (auto made = fsio::ensure_dir(*dir, false); !made) return std::unexpected(made.error());
    for (const auto& [name, bytes] : files) {
        const fs::path target = *dir / name;
        if (result == Registration::Unchanged && same_bytes(target, bytes)) continue;
        if (auto w = fsio::write_atomic(target, as_text(bytes), false); !w)
            return std::unexpected(std::move(w.error()));
    }
    if (result != Registration::Unchanged)
        if (auto w = fsio::write_atomic(manifest_path, *text, false); !w)
            return std::unexpected(std::move(w.error()));
    return result;
}

std::optional<Registered> read_one(const fs::path& dir, const std::string& name) {
    const fs::path manifest_path = dir / manifest::kFileName;
    std::error_code ec;
    if (!fs::is_regular_file(manifest_path, ec)) return std::nullopt;
    auto outcome = manifest::check::read_vexlo_plugin(manifest_path);
    std::string note;
    if (auto* valid = std::get_if<manifest::error::Valid<manifest::VexloPlugin>>(&outcome)) {
        if (valid->record.id != name)
            note = "id " + debug_quoted(valid->record.id) + " != dir " + debug_quoted(name);
        else if (!fs::is_regular_file(valid->record.launch.path, ec))
            note = "launch.path " + debug_quoted(valid->record.launch.path) + " is missing";
        else
            return Registered{dir, std::move(valid->record)};
    } else if (auto* unknown = std::get_if<manifest::error::UnknownSchema>(&outcome)) {
        note = "unknown schema " + manifest::error::debug_schema(unknown->schema);
    } else {
        note = manifest::error::joined(std::get<manifest::error::Refused>(outcome).refusals);
    }
    quarn_log::warn(kTarget, "vexlo sibling skipped: " + note,
                    {{"path", quarn_json::Value(manifest_path.native())}});
    return std::nullopt;
}

std::vector<Registered> read_registry(const roots::VexloRoots& roots, std::string_view except_id) {
    std::vector<Registered> out;
    std::error_code ec;
    fs::directory_iterator it(roots.data / "apps", ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (!quarn_json::utf8::is_valid(name) || !path::is_safe_segment(name) || name == except_id)
            continue;
        std::error_code dir_ec;
        if (!fs::is_directory(it->path(), dir_ec)) continue;
        if (auto one = read_one(it->path(), name)) out.push_back(std::move(*one));
    }
    std::stable_sort(out.begin(), out.end(), [](const Registered& a, const Registered& b) {
        return a.manifest.id < b.manifest.id;
    });
    return out;
}

} // namespace vexlo_protocol::siblings::registry

namespace vexlo_protocol::siblings::advert {

using manifest::run::VexloRun;

std::expected<void, SiblingError> write_advert(const roots::VexloRoots& roots,
                                               const VexloRun& run) {
    const std::string text = manifest::run::to_pretty_text(run);
    auto outcome = manifest::run::parse_vexlo_run(text);
    SiblingError refused;
    refused.kind = SiblingError::Kind::Refused;
    if (auto* unknown = std::get_if<manifest::error::UnknownSchema>(&outcome)) {
        refused.refusals.push_back(manifest::error::VexloRefusal::malformed(
            "schema " + manifest::error::debug_schema(unknown->schema) + " is not vexlo-run/1"));
        return std::unexpected(std::move(refused));
    }
    if (auto* r = std::get_if<manifest::error::Refused>(&outcome)) {
        refused.refusals = r->refusals;
        return std::unexpected(std::move(refused));
    }
    auto path = roots.advert_path(run.id);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto made = fsio::ensure_dir(roots.run, true); !made) return made;
    return fsio::write_atomic(*path, text, true);
}

std::expected<std::optional<manifest::error::VexloOutcome<VexloRun>>, SiblingError>
read_advert(const roots::VexloRoots& roots, std::string_view id) {
    auto path = roots.advert_path(id);
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return std::nullopt;
    return manifest::run::read_vexlo_run(*path);
}

std::expected<void, SiblingError> remove_advert(const roots::VexloRoots& roots,
                                                std::string_view id) {
    auto path = roots.advert_path(id);
    if (!path) return std::unexpected(std::move(path.error()));
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
        return std::unexpected(SiblingError::io("remove", *path, {errno, std::generic_category()}));
    return {};
}

} // namespace vexlo_protocol::siblings::advert
