#include "quarn_storage/storage.hpp"

#include "quarn_storage/atomic.hpp"
#include "quarn_storage/document.hpp"

#include "env.hpp"
#include "quarn_storage/tree.hpp"
#include "quarn_storage/utf8.hpp"

#include <cerrno>
#include <vector>

namespace quarn_storage::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnavailableText = "storage location settings are unavailable";

// Two paths (at most 4096 bytes each, every byte escaped as six in the worst case) and the
// version; the recovery record names one file and one path.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// Components that carry meaning: empty ones (a trailing separator) and "." are left out.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
        if (c.empty() || c == ".") continue;
        out.push_back(c);
    }
    return out;
}

// The recovery record and the settings file are documents of the profile's one protocol, written
// through unique temporaries: two callers may write at once, and a shared temporary name would let
// one rename the other's data and report success for its own.
document::Spec settings_spec(const fs::path& root, clock::UnixMillis now,
                             document::SetAsideWhen when) {
    auto spec = document::Spec::of(root / kSettingsFile, kMaxSettingsBytes,
                                   std::string(kSettingsFile), "quarn_storage::storage");
    // Set aside by the recovery, which also writes its record; a write of new settings over a
    // damaged file sets it aside first.
    spec.set_aside = when;
    spec.version = document::Version{1};
    spec.create_folders = false;
    spec.clock = std::move(now);
    return spec;
}

document::Spec recovery_spec(const fs::path& root) {
    auto spec = document::Spec::of(root / kRecoveryFile, kMaxSettingsBytes,
                                   std::string(kRecoveryFile), "quarn_storage::storage");
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    spec.create_folders = false;
    return spec;
}

document::Verdict<StorageSettings> parse_settings(std::string_view text) {
    if (!quarn_storage::utf8::valid(text))
        return document::Unparsable{"stream did not contain valid UTF-8"};
    auto parsed = parse(text);
    if (parsed) return std::move(*parsed);
    return document::Unparsable{std::move(parsed.error().message)};
}

document::Verdict<SettingsRecovery> parse_recovery(std::string_view text) {
    auto record = quarn_json::from_text<SettingsRecovery>(text);
    if (!record) return document::Unparsable{record.error().display()};
    return std::move(*record);
}

document::Judgement judge_recovery(const document::Text& text) {
    if (text.state != document::State::Read) return document::Accepted{};
    auto verdict = parse_recovery(text.bytes);
    if (auto* bad = std::get_if<document::Unparsable>(&verdict)) return std::move(*bad);
    return document::Accepted{};
}

StorageResult<void> written_or_error(const document::WriteResult& written) {
    if (written) return {};
    const document::WriteError& e = written.error();
    using Kind = document::WriteError::Kind;
    if (e.kind == Kind::Io) return std::unexpected(StorageError::Io{e.error});
    if (e.kind == Kind::TooLarge ||
        (e.kind == Kind::Refused && e.found.state == document::State::TooLarge))
        return std::unexpected(StorageError::Io{std::make_error_code(std::errc::file_too_large)});
    if (e.kind == Kind::Refused && e.found.error)
        return std::unexpected(StorageError::Io{e.found.error});
    return std::unexpected(StorageError::Unavailable{e.display()});
}

} // namespace

std::string StorageError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Unavailable>)
                return std::string(kUnavailableText);
            else if constexpr (std::is_same_v<V, AlreadyCurrent>)
                return "This is already Quarn\u2019s data location.";
            else if constexpr (std::is_same_v<V, InsideCurrent>)
                return "Choose a folder outside the current Quarn data location.";
            else if constexpr (std::is_same_v<V, NotEmpty>)
                return "Choose an empty folder for Quarn data.";
            else if constexpr (std::is_same_v<V, Io>)
                return v.error.message();
            else
                return v.message;
        },
        value_);
}

Storage::Storage(fs::path root, std::optional<fs::path> data_dir_override, bool recover_settings,
                 clock::UnixMillis now)
    : root_(std::move(root)), data_dir_override_(std::move(data_dir_override)),
      recover_settings_(recover_settings), now_(std::move(now)) {}

Storage Storage::from_env(fs::path root) {
    const auto value = detail::env_text("QUARN_DATA_DIR");
    return Storage(std::move(root))
        .with_data_dir_override(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

Storage Storage::with_data_dir_override(std::optional<std::string_view> value) const {
    Storage copy = *this;
    if (value && !value->empty())
        copy.data_dir_override_ = fs::path(*value);
    else
        copy.data_dir_override_.reset();
    return copy;
}

StorageResult<fs::path> Storage::heavy_data_root() const {
    if (data_dir_override_) return resolve_path(*data_dir_override_);
    auto settings = read_settings();
    if (!settings) return std::unexpected(settings.error());
    if (settings->data_path && !settings->data_path->empty())
        return resolve_path(fs::path(*settings->data_path));
    return resolve_path(root_);
}

StorageResult<StorageSettings> Storage::read_settings() const {
    document::File file(settings_spec(root_, now_, document::SetAsideWhen::Read));
    const document::Text text = file.read();
    switch (text.state) {
    case document::State::Missing:
        return StorageSettings{};
    case document::State::TooLarge:
        // Larger than any settings of ours: damaged, though nothing of it is read. The start
        // cannot go on without this file, so it is set aside with the record that tells the
        // user rather than left to stop every start.
        return recover_unread(file, "the settings file is larger than " +
                                        std::to_string(kMaxSettingsBytes) + " bytes");
    case document::State::Unreadable:
        // A folder, a pipe, a socket, a device or a loop of links in the file's place holds no
        // settings and never will: damaged, though nothing of it is read (and setting it aside
        // loses nothing, a folder moves whole).
        if (document::no_file_in_place(text))
            return recover_unread(file, "the settings file is not a regular file");
        // Unreadable is not damaged: the file may be fine once the error goes away, so it
        // stays where it is.
        return std::unexpected(StorageError::Unavailable{text.error.message()});
    default:
        break;
    }
    // Written by a later version: told before its shape, never set aside or rewritten by this one.
    if (document::newer_version(*file.spec().version, text.bytes))
        return std::unexpected(
            StorageError::Unavailable{"the settings file is from a newer version of Quarn"});
    auto verdict = parse_settings(text.bytes);
    if (auto* settings = std::get_if<StorageSettings>(&verdict)) return std::move(*settings);
    std::string cause = std::get<document::Unparsable>(std::move(verdict)).why;
    if (!recover_settings_) return std::unexpected(StorageError::Unavailable{std::move(cause)});
    // Text that is not UTF-8 has no path to salvage.
    auto salvaged =
        quarn_storage::utf8::valid(text.bytes) ? salvage_data_path(text.bytes) : std::nullopt;
    return recover(file.settle(text, document::Unparsable{std::move(cause)}), std::move(salvaged));
}

StorageResult<StorageSettings> Storage::recover_unread(document::File& file,
                                                       std::string cause) const {
    if (!recover_settings_) return std::unexpected(StorageError::Unavailable{std::move(cause)});
    return recover(file.set_aside(std::move(cause)), std::nullopt);
}

StorageResult<StorageSettings> Storage::recover(const document::Found& found,
                                                std::optional<std::string> salvaged) const {
    if (found.state == document::State::Missing) return StorageSettings{};
    if (found.state != document::State::SetAside)
        return std::unexpected(StorageError::Unavailable{found.error.message()});
    SettingsRecovery record;
    record.corrupt_file = found.set_aside_as;
    if (salvaged) {
        std::error_code ec;
        record.previous_data_path_exists = fs::is_directory(fs::path(*salvaged), ec);
    }
    record.previous_data_path = std::move(salvaged);
    document::File recovery(recovery_spec(root_));
    const document::Text held = recovery.read();
    // What is no file in the record's place holds no record and never will: it goes aside as the
    // settings did, so that the two together do not stop every start.
    if (document::no_file_in_place(held))
        (void)recovery.set_aside("the record of recovered settings is not a regular file");
    else
        (void)recovery.settle(held, judge_recovery(held));
    auto written = written_or_error(recovery.write(recovery_text(record)));
    if (!written) {
        // Without the record the user would not learn where the old path went: put the file
        // back (never over a settings file written meanwhile) and report the failure.
        (void)atomic::rename_no_replace(root_ / found.set_aside_as, root_ / kSettingsFile);
        return std::unexpected(StorageError::Unavailable{written.error().display()});
    }
    return StorageSettings{};
}

std::optional<SettingsRecovery> Storage::settings_recovery() const {
    document::File recovery(recovery_spec(root_));
    return recovery.open<SettingsRecovery>(parse_recovery).doc;
}

void Storage::sweep_temporaries() const {
    atomic::sweep_temporaries(root_ / kSettingsFile);
    atomic::sweep_temporaries(root_ / kRecoveryFile);
}

StorageResult<StorageLocation> Storage::storage_location() const {
    auto settings = read_settings();
    if (!settings) return std::unexpected(settings.error());
    auto heavy = heavy_data_root();
    if (!heavy) return std::unexpected(heavy.error());
    StorageLocation location;
    location.data_path = path_text(*heavy);
    location.default_path = path_text(root_);
    if (settings->pending_data_path && !settings->pending_data_path->empty())
        location.pending_data_path = settings->pending_data_path;
    location.settings_recovered = settings_recovery();
    return location;
}

StorageResult<StorageLocation>
Storage::choose_storage_location(const std::optional<fs::path>& chosen) const {
    if (!chosen || chosen->empty()) return storage_location();
    const fs::path candidate = resolve_path(*chosen);
    // The pending path is kept as text; a name that is not UTF-8 would be recorded as a
    // different folder than the one chosen.
    if (!quarn_storage::utf8::valid(candidate.native()))
        return std::unexpected(
            StorageError::Io{std::make_error_code(std::errc::illegal_byte_sequence)});
    auto current = heavy_data_root();
    if (!current) return std::unexpected(current.error());
    if (auto valid = valid_target(*current, candidate); !valid)
        return std::unexpected(valid.error());

    std::error_code status_ec;
    if (fs::exists(fs::status(candidate, status_ec)) && !status_ec) {
        const auto listing = quarn_storage::tree::list(candidate);
        if (!listing.opened) return std::unexpected(StorageError::Io{listing.error});
        // An entry that cannot be read counts as one.
        if (!listing.entries.empty() || listing.error)
            return std::unexpected(StorageError::NotEmpty{});
    }

    auto settings = read_settings();
    if (!settings) return std::unexpected(settings.error());
    settings->pending_data_path = path_text(candidate);
    if (auto written = write_settings(root_, *settings); !written)
        return std::unexpected(written.error());
    return storage_location();
}

StorageResult<void> write_settings(const fs::path& root, const StorageSettings& settings) {
    std::error_code ec;
    if (!root.empty()) fs::create_directories(root, ec); // "" is the current folder
    if (ec) return std::unexpected(StorageError::Io{ec});
    // What is there is read first: a file that cannot be read, or a newer one, is never written
    // over, and a damaged one is set aside before this one takes its place.
    document::File file(
        settings_spec(root, clock::system_unix_millis, document::SetAsideWhen::BeforeWrite));
    (void)file.open<StorageSettings>(parse_settings);
    return written_or_error(file.write(settings_text(settings)));
}

fs::path resolve_path(const fs::path& path) {
    fs::path absolute = path;
    if (!path.is_absolute()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (!ec) absolute = cwd / path;
    }
    fs::path out;
    for (const auto& c : absolute) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        out /= c;
    }
    return out;
}

StorageResult<void> valid_target(const fs::path& current, const fs::path& candidate) {
    if (components(current) == components(candidate))
        return std::unexpected(StorageError::AlreadyCurrent{});
    if (contained(current, candidate) || contained(candidate, current))
        return std::unexpected(StorageError::InsideCurrent{});
    return {};
}

bool contained(const fs::path& outer, const fs::path& candidate) {
    const auto o = components(outer);
    const auto c = components(candidate);
    if (c.size() < o.size() || !std::equal(o.begin(), o.end(), c.begin())) return false;
    if (c.size() == o.size()) return true;
    return c[o.size()] != "..";
}

std::string path_text(const fs::path& path) {
    return quarn_storage::utf8::lossy(path.native());
}

} // namespace quarn_storage::storage
