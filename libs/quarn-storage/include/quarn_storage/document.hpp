#pragma once
// The one way a store of the profile keeps its document: read whole under its cap (a regular file
// only, never waiting on a pipe), judged by the store's own codec, set aside under a unique
// time-stamped name when it cannot be parsed, left as it is when it could not be read or a newer
// version wrote it, and replaced by staging, syncing, renaming and syncing its folder. The
// temporaries that a write that died left beside it are swept the first time the process opens it.
//
// A store reaches its file only through a `File`, so it cannot write without all of that: a write
// before the file was opened, or over a document that must stay as it is, is refused.
//
//   document::File file({.path = data / "stem-jobs.json", .cap = 16 << 20,
//                        .kind = "stem job store", .log_target = "quarn_stems::store"});
//   auto opened = file.open<Doc>(parse);       // parse: std::string_view -> Verdict<Doc>
//   if (!opened.found.writable()) ...          // why: opened.found.state
//   auto written = file.write(text);           // refused, too large, or the failing step's error
//
// The blocking calls are safe from any thread; one File serialises its own reads and writes.
#include "quarn_storage/atomic/options.hpp"
#include "quarn_storage/clock.hpp"

#include "quarn_json/value.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_log/log.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarn_storage::document {

// The one integer range of every document printed with the renderer's numbers: the integers
// JavaScript holds exactly and tells apart from their neighbours (Number.MAX_SAFE_INTEGER,
// 2^53 - 1). Beyond it a number the renderer prints may stand for another integer (2^53 is also
// how 2^53 + 1 reads), and every reader of the stored files that checks a count or a version
// takes this range, so a document written within it always reads back.
inline constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

// Whether every integer in `value` lies within ±kMaxSafeInteger. Doubles are the renderer's own.
bool safe_integers(const quarn_json::Value& value);
// Every integer of `value` beyond ±kMaxSafeInteger made the double the renderer holds for it: a
// number a store keeps without knowing it (another version's member) then reads and writes as the
// renderer would, where as an integer it could not be written.
void beyond_safe_as_doubles(quarn_json::Value& value);

// What opening found, and so what the store may do with the file.
enum class State : std::uint8_t {
    Unopened,    // nothing read yet: writes are refused
    Missing,     // no file: the store's defaults, the first write makes it
    Read,        // a document the codec took
    SetAside,    // not parsable: moved aside (Found::set_aside_as), the store starts from defaults
    Damaged,     // not parsable and still in place: set aside before the next write
    Newer,       // written by a newer version: left as it is, every write refused
    Unreadable,  // could not be read (permissions, I/O, not a regular file): left, writes refused
    TooLarge,    // larger than the cap: left as it is, writes refused
    NotSetAside, // not parsable, and moving it aside failed: left as it is, writes refused
};

// "unopened", "missing", "read", "set aside", "damaged", "newer", "unreadable", "too large",
// "not set aside".
std::string_view state_name(State state);

struct Found {
    State state = State::Unopened;
    std::error_code error; // Unreadable, NotSetAside: the system's error
    std::string why;       // SetAside, Damaged, NotSetAside: why it is not a document; Unreadable:
                     // what the reader said of a text it could not take (NotText), if anything
    // SetAside (and Read after the write that set a damaged document aside): the name it was
    // given, in the same folder.
    std::string set_aside_as;
    double newer_version = 0; // Newer: the version it names
    std::size_t cap = 0;      // TooLarge: the cap it is over

    // The states a write may follow: Missing, Read, SetAside and Damaged.
    bool writable() const noexcept;
    friend bool operator==(const Found&, const Found&) = default;
};

// A codec's verdict on a document's text.
struct Unparsable {
    std::string why;
};
// Written by a newer version (a store whose Spec names no Version and tells it itself); `shown`
// is what the store may show of it (none: its defaults).
template <class Doc> struct Newer {
    double version = 0;
    std::optional<Doc> shown;
};
// The text read is not text the format can hold at all, where its rules make that a read
// failure rather than damage (the library's documents that are not UTF-8), or holds records this
// build cannot take in a document that must not be lost: left, writes refused (Unreadable).
struct NotText {
    std::error_code error;
    std::string why; // what the reader says of it, as Found::why
};
template <class Doc> using Verdict = std::variant<Doc, Newer<Doc>, Unparsable, NotText>;

template <class Doc> struct Opened {
    std::optional<Doc> doc; // Read, and Newer when the codec shows it
    Found found;
};

// How a document names its version: a top-level member, a number ("version": 2) or a text of a
// prefix and a number ("schema": "vexlo-pairs/1"). A document that names a version above
// `current` is a newer version's: it is told before its shape is looked at, never given to this
// build's reader, never set aside and never written over.
struct Version {
    explicit Version(double current_, std::string key_ = "version", std::string prefix_ = {})
        : current(current_), key(std::move(key_)), prefix(std::move(prefix_)) {}
    double current = 0;
    std::string key;
    std::string prefix; // when the member is a text: what comes before the number
};

// The version a document names above `version.current`, if it names one: the text is read as
// JSON only far enough to find it (a text that is no JSON object, or names no such version,
// gives none and is for the store's reader to judge).
std::optional<double> newer_version(const Version& version, std::string_view text);

// When a document that cannot be parsed is moved aside: as soon as it is read, or only before a
// write takes its place (for stores whose reads must never move a file).
enum class SetAsideWhen : std::uint8_t { Read, BeforeWrite };

struct Spec {
    std::filesystem::path path;
    // How the document names its version, read before anything else of it; none for a format
    // without versions (a text of one line, a cache rebuilt whatever it holds).
    std::optional<Version> version;
    // The most the document's format can need; a larger file is neither read nor written over,
    // and a document that would be larger is not written.
    std::size_t cap = 0;
    // Names the document in messages and log events ("stem job store").
    std::string kind;
    // The log events' target ("quarn_stems::store").
    std::string log_target = "quarn_storage::document";
    // How the document is replaced: synced with its folder unless it is a rebuildable cache.
    atomic::AtomicOptions write = atomic::AtomicOptions::from(atomic::TmpName::Unique);
    SetAsideWhen set_aside = SetAsideWhen::Read;
    // A link in the document's place is read through (false: it is unreadable).
    bool follow_links = true;
    // The folder the document lies beneath, where the pieces of its path after it come from
    // outside text (an id): read through no link on the way, the document's own name included
    // (a link there is unreadable). Empty: the path is opened as it stands.
    std::filesystem::path beneath;
    // A write makes the document's missing folders first.
    bool create_folders = true;
    // This File is the one the process keeps of the document for as long as it runs (the
    // store's own): its first open sweeps, so a store made again (a restart within one process)
    // sweeps again. Otherwise, where several Files of one document may live at once, only the
    // first open of the process sweeps, so that none takes a temporary another has in flight.
    bool sole_owner = false;
    // The host's own replacement of the file, where a protocol between programs has the host
    // supply it (it must stage, sync and rename as `write` says); none: quarn_storage::atomic with
    // `write`.
    std::function<std::expected<void, std::error_code>(const std::filesystem::path&,
                                                       std::string_view)>
        replace;
    // Stamps the name of a copy set aside; none: the system clock.
    clock::UnixMillis clock;
    // Receives the events of what was found; none: the process-wide sink.
    std::shared_ptr<quarn_log::Sink> log;

    // The document at `path` of at most `cap` bytes, named `kind` and logged under `log_target`;
    // every other member as its default says.
    static Spec of(std::filesystem::path path, std::size_t cap, std::string kind,
                   std::string log_target);
    // The same for the store's own File of the document for the process's life, written by one
    // writer at a time: swept at its first open (sole_owner), staged under the fixed temporary
    // name, synced.
    Spec sole_writer() const;
};

// Why a write did not happen.
struct WriteError {
    enum class Kind : std::uint8_t {
        Refused,  // what opening found forbids it (see `found`)
        TooLarge, // the document would be larger than the cap
        Unsafe,   // printed with the renderer's numbers, it holds an integer beyond ±(2^53 - 1)
        Io,       // a step of the replacement failed (`error`)
    };
    Kind kind = Kind::Io;
    std::string document; // the kind its document::Spec names
    Found found;
    std::error_code error;
    std::size_t cap = 0;

    // With <kind> the document's: "<kind> was not read before it was written", "<kind> was
    // written by a newer version of Quarn and is left unchanged", "<kind> could not be read and
    // is left unchanged: <error>", "<kind> is larger than <cap> bytes and is left unchanged",
    // "<kind> could not be set aside and is left unchanged: <error>", "<kind> would be larger
    // than <cap> bytes", "<kind> holds an integer beyond 2^53 that would not read back", "could not
    // write <kind>: <error>".
    std::string display() const;
    friend bool operator==(const WriteError&, const WriteError&) = default;
};

using WriteResult = std::expected<void, WriteError>;

// The file's bytes as the first step of opening gives them.
struct Text {
    State state = State::Missing; // Missing, Read, Unreadable or TooLarge
    std::string bytes;            // Read
    std::error_code error;        // Unreadable
};

// Whether what stands in the document's place is no file at all (a folder, a pipe, a socket, a
// device or a loop of links): it holds no document and never will, so a store whose start cannot
// go on without its file may set it aside unread (File::set_aside), losing nothing.
bool no_file_in_place(const Text& text);

// What the store's own reader made of the text, for stores that parse it themselves (open()
// makes it from a Verdict).
struct Accepted {};
struct NewerVersion {
    double version = 0;
};
using Judgement = std::variant<Accepted, NewerVersion, Unparsable, NotText>;

// Why a store refuses every change while its file must stay as it is, in the one vocabulary of
// the stores whose changes wait for a save: with <kind> the `document::Spec`'s, "<kind> was written
// by a newer version of Quarn; it is left untouched and changes are not saved", "<kind> could not
// be set aside; ..." and "<kind> could not be read; ..." (out of reach, or larger than its cap).
// None where a write may follow.
std::optional<std::string> refusal(const Found& found, std::string_view kind);

// A store's document as its first read found it: the reader's where it took the file, else
// the store's empty one; what was found; and the refusal of its changes, if any.
template <class Doc> struct Loaded {
    Doc document;
    Found found;
    std::optional<std::string> refuse;
};

class File {
public:
    explicit File(Spec spec);
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const std::filesystem::path& path() const noexcept { return spec_.path; }
    const Spec& spec() const noexcept { return spec_; }
    // What the last open found (Unopened before the first), updated by writes.
    Found found() const;

    // Reads the document and has `parse` judge it: see State for what becomes of the file. A
    // document of a newer version (the version its `Spec::version` names) is never given to
    // `parse`: it is shown as `show` (std::string_view -> std::optional<Doc>) reads it, or not at
    // all. A `parse` that takes a std::string is handed the bytes read, so that a document which
    // keeps views of its text costs no copy of it.
    template <class Doc, class Parse> Opened<Doc> open(Parse&& parse) {
        return open<Doc>(std::forward<Parse>(parse),
                         [](std::string_view) { return std::optional<Doc>(); });
    }
    template <class Doc, class Parse, class Show> Opened<Doc> open(Parse&& parse, Show&& show) {
        std::lock_guard lock(mutex_);
        Text text = read_locked();
        Opened<Doc> out;
        Judgement judged = Accepted{};
        std::optional<double> newer;
        if (text.state == State::Read && spec_.version)
            newer = newer_version(*spec_.version, text.bytes);
        if (newer) {
            judged = NewerVersion{*newer};
            out.doc = show(std::string_view(text.bytes));
        } else if (text.state == State::Read) {
            Verdict<Doc> verdict = [&] {
                if constexpr (std::is_invocable_v<Parse&, std::string_view>)
                    return parse(std::string_view(text.bytes));
                else
                    return parse(std::move(text.bytes));
            }();
            if (auto* doc = std::get_if<Doc>(&verdict)) {
                out.doc.emplace(std::move(*doc));
            } else if (auto* newer = std::get_if<Newer<Doc>>(&verdict)) {
                judged = NewerVersion{newer->version};
                out.doc = std::move(newer->shown);
            } else if (auto* bad = std::get_if<Unparsable>(&verdict)) {
                judged = std::move(*bad);
            } else {
                judged = std::get<NotText>(verdict);
            }
        }
        out.found = settle_locked(text, std::move(judged), true);
        return out;
    }

    // open() as a store that keeps its document in memory starts: `empty` where the file holds
    // none it may use.
    template <class Doc, class Parse> Loaded<Doc> load(Parse&& parse, Doc empty) {
        Opened<Doc> opened = open<Doc>(std::forward<Parse>(parse));
        Loaded<Doc> out{opened.doc && opened.found.state == State::Read ? std::move(*opened.doc)
                                                                        : std::move(empty),
                        opened.found, refusal(opened.found, spec_.kind)};
        return out;
    }

    // The two halves of open, for a store whose reader works on the text in its own way (in
    // parts side by side, say): the text, then what the reader made of it. settle does what open
    // does with a verdict; `judged` is looked at only when the text was read, and a text of a
    // newer version (the version its `Spec::version` names) is that whatever `judged` says.
    Text read();
    Found settle(const Text& text, Judgement judged);
    // Moves the file aside under the unique time-stamped name whatever it holds and unread, for
    // a store whose start cannot go on without it: one over its cap, or a pipe or a device in
    // its place, is set aside rather than left to stop every start.
    Found set_aside(std::string why);

    // Replaces the document with `text` (or the pieces one after another, never joined first).
    WriteResult write(std::string_view text);
    WriteResult write(std::span<const std::string_view> pieces);
    // The value written as `options` print it (followed by one line feed when `final_newline`).
    // Printed with the renderer's numbers (NumberStyle::Js), it must hold no integer beyond the
    // one range (Unsafe): it could come back as another number. The JSON style prints integers
    // as they are.
    WriteResult write(const quarn_json::Value& value, quarn_json::WriteOptions options,
                      bool final_newline = false);

private:
    Text read_locked();
    Found settle_locked(const Text& text, Judgement judged, bool version_read);
    std::optional<WriteError> refusal_locked() const;
    WriteResult write_locked(std::span<const std::string_view> pieces);
    bool set_aside_locked(std::string why);
    void event(quarn_log::Level level, std::string_view message, quarn_log::Fields fields) const;

    Spec spec_;
    mutable std::mutex mutex_;
    Found found_;
    bool swept_ = false;
};

} // namespace quarn_storage::document
