#include "quarn_storage/document.hpp"

#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/quarantine.hpp"
#include "quarn_storage/read_file.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_json/input.hpp"
#include "quarn_json/reader.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace quarn_storage::document {

namespace fs = std::filesystem;
using quarn_json::Value;

namespace {

bool absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

Value text_value(std::string_view s) {
    return Value(boost::json::string_view(s.data(), s.size()));
}

// The document at `path` opened beneath `root` through no link, read under its cap.
std::expected<std::string, std::error_code> read_beneath(const fs::path& root, const fs::path& path,
                                                         std::size_t cap) {
    const fs::path rel = path.lexically_relative(root);
    auto dir = confine::open_root(root);
    if (!dir) return std::unexpected(dir.error().code);
    // Never waits on a pipe in the document's place; what is not a regular file fails the read.
    auto fd = confine::open_beneath(dir->get(), rel.native(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        // A path that does not lie beneath the folder is not this document's.
        if (fd.error().kind == confine::ConfineError::Kind::Unsafe)
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        return std::unexpected(fd.error().code);
    }
    return read_document_fd(fd->get(), cap);
}

} // namespace

bool safe_integers(const Value& value) {
    constexpr auto kMax = static_cast<std::uint64_t>(kMaxSafeInteger);
    if (value.is_uint64()) return value.get_uint64() <= kMax;
    if (value.is_int64()) {
        const auto i = value.get_int64();
        return i >= -kMaxSafeInteger && i <= kMaxSafeInteger;
    }
    if (value.is_array()) {
        for (const auto& e : value.get_array())
            if (!safe_integers(e)) return false;
    }
    if (value.is_object()) {
        for (const auto& kv : value.get_object())
            if (!safe_integers(kv.value())) return false;
    }
    return true;
}

void beyond_safe_as_doubles(Value& value) {
    if ((value.is_uint64() || value.is_int64()) && !safe_integers(value)) {
        value = Value(*quarn_json::number_as_double(value));
    } else if (value.is_array()) {
        for (auto& e : value.get_array())
            beyond_safe_as_doubles(e);
    } else if (value.is_object()) {
        for (auto& kv : value.get_object())
            beyond_safe_as_doubles(kv.value());
    }
}

namespace {

// The closing quotation mark of the string whose opening one is at `open`; npos when none.
std::size_t string_end(std::string_view text, std::size_t open) {
    std::size_t at = open + 1;
    while (true) {
        at = text.find('"', at);
        if (at == std::string_view::npos) return at;
        std::size_t backslashes = 0;
        while (text[at - 1 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0) return at;
        ++at;
    }
}

// Where the last top-level member `key` of a JSON object's text has its value, found by its
// brackets and quotation marks alone: exact for a JSON text, and for any other a guess that
// top_level_member then checks. None when the text is not an object or names no such member.
std::optional<std::string_view> top_level_span(std::string_view text, std::string_view key) {
    std::size_t at = text.find_first_not_of(" \t\n\r");
    if (at == std::string_view::npos || text[at] != '{') return std::nullopt;
    std::optional<std::string_view> found;
    std::size_t depth = 0;
    bool want_key = false;      // at depth 1, the next string is a member's name
    std::size_t value_from = 0; // where the value of a member named `key` begins
    bool in_value = false;
    // The bytes that can change where the scan stands; everything else is stepped over.
    static constexpr auto marks = [] {
        std::array<bool, 256> table{};
        for (const unsigned char c : std::string_view("\"{}[],"))
            table[c] = true;
        return table;
    }();
    for (; at < text.size(); ++at) {
        while (at < text.size() && !marks[static_cast<unsigned char>(text[at])])
            ++at;
        if (at == text.size()) break;
        const char c = text[at];
        if (c == '"') {
            const std::size_t end = string_end(text, at);
            if (end == std::string_view::npos) return std::nullopt;
            if (depth == 1 && want_key) {
                const std::string_view raw = text.substr(at + 1, end - at - 1);
                bool named = raw == key;
                if (!named && raw.find('\\') != std::string_view::npos) {
                    auto decoded = quarn_json::parse(text.substr(at, end - at + 1));
                    named = decoded && decoded->is_string() && decoded->get_string() == key;
                }
                want_key = false;
                if (named) {
                    const std::size_t colon = text.find(':', end + 1);
                    if (colon == std::string_view::npos) return std::nullopt;
                    value_from = colon + 1;
                    in_value = true;
                    at = colon;
                    continue;
                }
            }
            at = end;
        } else if (c == '{' || c == '[') {
            ++depth;
            if (depth == 1) want_key = true;
        } else if (c == '}' || c == ']' || (c == ',' && depth == 1)) {
            if (depth == 1 && in_value) {
                found = text.substr(value_from, at - value_from);
                in_value = false;
            }
            if (c == ',') {
                want_key = true;
            } else if (--depth == 0) {
                return found;
            }
        }
    }
    return std::nullopt;
}

// The value of the document's top-level member `key`, the last where it is given twice, read
// without building the rest; none when the text is no JSON object.
std::optional<Value> top_level_member(std::string_view text, std::string_view key) {
    quarn_json::TextIn in(text);
    if (auto kind = in.peek(); !kind || *kind != quarn_json::Kind::Object) return std::nullopt;
    if (!in.begin_object()) return std::nullopt;
    std::optional<Value> found;
    while (true) {
        auto name = in.next_key();
        if (!name) return std::nullopt;
        if (!*name) break;
        if (**name == key) {
            auto value = in.take(quarn_json::DuplicateKeys::LastWins);
            if (!value) return std::nullopt;
            found = std::move(*value);
        } else if (!in.skip()) {
            return std::nullopt;
        }
    }
    if (!in.finish()) return std::nullopt;
    return found;
}

// The version a value names above `version.current`.
std::optional<double> newer_in(const Version& version, const Value& named) {
    std::optional<double> number;
    if (version.prefix.empty()) {
        number = quarn_json::number_as_double(named);
    } else if (named.is_string()) {
        const std::string_view s(named.get_string());
        if (!s.starts_with(version.prefix)) return std::nullopt;
        const std::string_view digits = s.substr(version.prefix.size());
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty())
            number = static_cast<double>(n);
    }
    if (!number || !std::isfinite(*number) || *number <= version.current) return std::nullopt;
    return number;
}

} // namespace

std::optional<double> newer_version(const Version& version, std::string_view text) {
    // Most documents are this build's: their version is found by one quick pass over the
    // brackets, and only a version that is newer has the whole text read as JSON, whose last
    // member of the name is the version (another version's member given twice is still its
    // version; the reader judges the rest).
    const std::optional<std::string_view> span = top_level_span(text, version.key);
    if (!span) return std::nullopt;
    const auto guess = quarn_json::parse(*span);
    if (!guess || !newer_in(version, *guess)) return std::nullopt;
    const std::optional<Value> named = top_level_member(text, version.key);
    return named ? newer_in(version, *named) : std::nullopt;
}

std::string_view state_name(State state) {
    switch (state) {
    case State::Unopened:
        return "unopened";
    case State::Missing:
        return "missing";
    case State::Read:
        return "read";
    case State::SetAside:
        return "set aside";
    case State::Damaged:
        return "damaged";
    case State::Newer:
        return "newer";
    case State::Unreadable:
        return "unreadable";
    case State::TooLarge:
        return "too large";
    case State::NotSetAside:
        return "not set aside";
    }
    return "unknown";
}

bool Found::writable() const noexcept {
    return state == State::Missing || state == State::Read || state == State::SetAside ||
           state == State::Damaged;
}

std::string WriteError::display() const {
    switch (kind) {
    case Kind::TooLarge:
        return fmt::format("{} would be larger than {} bytes", document, cap);
    case Kind::Unsafe:
        return fmt::format("{} holds an integer beyond 2^53 - 1", document);
    case Kind::Io:
        return fmt::format("could not write {}: {}", document, error.message());
    case Kind::Refused:
        break;
    }
    switch (found.state) {
    case State::Newer:
        return fmt::format("{} was written by a newer version of Quarn and is left unchanged",
                           document);
    case State::Unreadable:
        return fmt::format("{} could not be read and is left unchanged: {}", document,
                           found.error.message());
    case State::TooLarge:
        return fmt::format("{} is larger than {} bytes and is left unchanged", document, found.cap);
    case State::NotSetAside:
        return fmt::format("{} could not be set aside and is left unchanged: {}", document,
                           found.error.message());
    default:
        return fmt::format("{} was not read before it was written", document);
    }
}

std::optional<std::string> refusal(const Found& found, std::string_view kind) {
    constexpr std::string_view kLeft = "it is left untouched and changes are not saved";
    switch (found.state) {
    case State::Newer:
        return fmt::format("{} was written by a newer version of Quarn; {}", kind, kLeft);
    case State::NotSetAside:
        return fmt::format("{} could not be set aside; {}", kind, kLeft);
    case State::Unreadable:
    case State::TooLarge:
        return fmt::format("{} could not be read; {}", kind, kLeft);
    default:
        return std::nullopt;
    }
}

Spec Spec::of(fs::path path, std::size_t cap, std::string kind, std::string log_target) {
    Spec spec;
    spec.path = std::move(path);
    spec.cap = cap;
    spec.kind = std::move(kind);
    spec.log_target = std::move(log_target);
    return spec;
}

Spec Spec::sole_writer() const {
    Spec spec = *this;
    spec.sole_owner = true;
    spec.write = atomic::AtomicOptions::from(atomic::TmpName::Fixed);
    return spec;
}

File::File(Spec spec) : spec_(std::move(spec)) {
    if (!spec_.clock) spec_.clock = clock::system_unix_millis;
}

Found File::found() const {
    std::lock_guard lock(mutex_);
    return found_;
}

bool no_file_in_place(const Text& text) {
    // A pipe, a socket or a device fails the regular-only read as not_regular_file() does.
    return text.state == State::Unreadable &&
           (text.error == std::errc::invalid_argument || text.error == std::errc::is_a_directory ||
            text.error == std::errc::too_many_symbolic_link_levels);
}

Text File::read() {
    std::lock_guard lock(mutex_);
    return read_locked();
}

Found File::settle(const Text& text, Judgement judged) {
    std::lock_guard lock(mutex_);
    return settle_locked(text, std::move(judged), false);
}

Found File::set_aside(std::string why) {
    std::lock_guard lock(mutex_);
    (void)set_aside_locked(std::move(why));
    return found_;
}

Text File::read_locked() {
    // Nothing of this process writes the document before it was first read: what is there is
    // left over from a write that died.
    if (!swept_) {
        if (spec_.sole_owner)
            atomic::sweep_temporaries(spec_.path);
        else
            atomic::sweep_temporaries_once(spec_.path);
        swept_ = true;
    }
    auto bytes = spec_.beneath.empty()
                     ? read_document(spec_.path, spec_.cap,
                                     {.regular_only = true, .follow_links = spec_.follow_links})
                     : read_beneath(spec_.beneath, spec_.path, spec_.cap);
    if (bytes) return Text{State::Read, std::move(*bytes), {}};
    if (absent(bytes.error())) return Text{State::Missing, {}, {}};
    if (bytes.error() == std::errc::file_too_large) return Text{State::TooLarge, {}, {}};
    return Text{State::Unreadable, {}, bytes.error()};
}

Found File::settle_locked(const Text& text, Judgement judged, bool version_read) {
    if (!version_read && text.state == State::Read && spec_.version &&
        !std::holds_alternative<NewerVersion>(judged))
        if (auto newer = newer_version(*spec_.version, text.bytes)) judged = NewerVersion{*newer};
    found_ = Found{};
    switch (text.state) {
    case State::Missing:
        found_.state = State::Missing;
        return found_;
    case State::Unreadable:
        found_.state = State::Unreadable;
        found_.error = text.error;
        event(quarn_log::Level::Warn, "could not be read",
              {{"error", text_value(text.error.message())}});
        return found_;
    case State::TooLarge:
        found_.state = State::TooLarge;
        found_.cap = spec_.cap;
        event(quarn_log::Level::Warn, "is larger than its cap",
              {{"cap", Value(static_cast<std::uint64_t>(spec_.cap))}});
        return found_;
    default:
        break;
    }
    if (std::holds_alternative<Accepted>(judged)) {
        found_.state = State::Read;
    } else if (const auto* newer = std::get_if<NewerVersion>(&judged)) {
        found_.state = State::Newer;
        found_.newer_version = newer->version;
        event(
            quarn_log::Level::Warn, "is from a newer version",
            {{"version", text_value(quarn_contract::jsstr::js_number_to_string(newer->version))}});
    } else if (const auto* not_text = std::get_if<NotText>(&judged)) {
        found_.state = State::Unreadable;
        found_.error = not_text->error;
        found_.why = not_text->why;
        event(quarn_log::Level::Warn, "could not be read",
              {{"error", text_value(not_text->error.message())}});
    } else {
        std::string why = std::get<Unparsable>(std::move(judged)).why;
        if (spec_.set_aside == SetAsideWhen::BeforeWrite) {
            found_.state = State::Damaged;
            found_.why = std::move(why);
        } else {
            (void)set_aside_locked(std::move(why));
        }
    }
    return found_;
}

bool File::set_aside_locked(std::string why) {
    const fs::path folder = spec_.path.has_parent_path() ? spec_.path.parent_path() : fs::path(".");
    auto moved = quarantine::set_aside(folder, spec_.path.filename().native(), spec_.clock());
    found_ = Found{};
    if (moved) {
        event(quarn_log::Level::Warn, "set aside",
              {{"file", text_value(spec_.path.filename().string())},
               {"movedTo", text_value(*moved)},
               {"why", text_value(why)}});
        found_.state = State::SetAside;
        found_.why = std::move(why);
        found_.set_aside_as = std::move(*moved);
        return true;
    }
    if (moved.error() == std::errc::no_such_file_or_directory) {
        found_.state = State::Missing; // gone meanwhile: nothing is lost by writing
        return true;
    }
    // Saving over it would lose it: the store stays read-only until it is repaired.
    event(quarn_log::Level::Error, "could not be set aside",
          {{"error", text_value(moved.error().message())}, {"why", text_value(why)}});
    found_.state = State::NotSetAside;
    found_.error = moved.error();
    found_.why = std::move(why);
    return false;
}

std::optional<WriteError> File::refusal_locked() const {
    if (found_.writable()) return std::nullopt;
    WriteError refused;
    refused.kind = WriteError::Kind::Refused;
    refused.document = spec_.kind;
    refused.found = found_;
    return refused;
}

WriteResult File::write_locked(std::span<const std::string_view> pieces) {
    auto fail = [this](WriteError::Kind kind, std::error_code ec = {}) {
        WriteError e;
        e.kind = kind;
        e.document = spec_.kind;
        e.error = ec;
        e.cap = spec_.cap;
        return std::unexpected(std::move(e));
    };
    if (auto refused = refusal_locked()) return std::unexpected(std::move(*refused));
    std::size_t size = 0;
    for (const auto piece : pieces)
        size += piece.size();
    // What the next start could not read is not written.
    if (size > spec_.cap) return fail(WriteError::Kind::TooLarge);
    // A damaged document goes aside only now, when something is about to take its place.
    std::string aside;
    if (found_.state == State::Damaged) {
        if (!set_aside_locked(found_.why)) return std::unexpected(*refusal_locked());
        aside = found_.set_aside_as;
    }
    if (spec_.create_folders && spec_.path.has_parent_path()) {
        if (auto made = atomic::make_folders(spec_.path.parent_path()); !made)
            return fail(WriteError::Kind::Io, made.error());
    }
    if (spec_.replace) {
        std::string joined;
        joined.reserve(size);
        for (const auto piece : pieces)
            joined.append(piece);
        if (auto replaced = spec_.replace(spec_.path, joined); !replaced)
            return fail(WriteError::Kind::Io, replaced.error());
    } else if (auto written =
                   atomic::blocking::write_atomic_blocking(spec_.path, pieces, spec_.write);
               !written) {
        return fail(WriteError::Kind::Io, written.error());
    }
    found_ = Found{};
    found_.state = State::Read;
    found_.set_aside_as = std::move(aside);
    return {};
}

WriteResult File::write(std::string_view text) {
    const std::string_view piece[] = {text};
    std::lock_guard lock(mutex_);
    return write_locked(piece);
}

WriteResult File::write(std::span<const std::string_view> pieces) {
    std::lock_guard lock(mutex_);
    return write_locked(pieces);
}

WriteResult File::write(const Value& value, quarn_json::WriteOptions options, bool final_newline) {
    // Printed the renderer's way, an integer beyond the range could come back as another number.
    if (options.numbers == quarn_json::NumberStyle::Js && !safe_integers(value)) {
        WriteError e;
        e.kind = WriteError::Kind::Unsafe;
        e.document = spec_.kind;
        return std::unexpected(std::move(e));
    }
    std::string text = quarn_json::to_string(value, options);
    if (final_newline) text.push_back('\n');
    return write(std::string_view(text));
}

void File::event(quarn_log::Level level, std::string_view message, quarn_log::Fields fields) const {
    const std::string line = spec_.kind + " " + std::string(message);
    fields.insert(fields.begin(), {"path", text_value(spec_.path.string())});
    if (spec_.log)
        spec_.log->event(level, spec_.log_target, line, fields);
    else
        quarn_log::emit(level, spec_.log_target, line, fields);
}

} // namespace quarn_storage::document
