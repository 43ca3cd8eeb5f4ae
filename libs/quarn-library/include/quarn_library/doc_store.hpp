#pragma once
// The stores of the library's own small documents beside "library.json" ("playlists.json",
// "workspaces.json"): the file, one asynchronous lock, and the document held in memory after the
// first operation read it. Every change runs on a copy under the lock, is written by an atomic
// replacement and becomes the held document only when the write succeeded; a change that fails
// or reports no change writes nothing.
//
// Reading: a missing file is an empty document; a read error (text that is not UTF-8 included)
// is returned and nothing is held, so the next operation reads again. So is a file larger than
// the document's cap: it is not read, and left as it is (it may hold real work); a change whose
// document would be larger than the cap is refused. A file that is not a
// document of version 1 is set aside under a unique, time-stamped name and an empty document is
// used; when it cannot be set aside it is never saved over: the store keeps an empty document and
// refuses every change until it is repaired. A document of a newer version is left as it is:
// operations see an empty document and every change is refused with a clear error.
#include "quarn_library/error.hpp"
#include "quarn_library/log.hpp"
#include "quarn_library/store.hpp"

#include "quarn_async/mutex.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_library::doc_store {

namespace fs = std::filesystem;
using error::Result;
using error::Task;
using error::Unit;
using store::Change;

struct NotADocument {};
struct NewerDocument {
    double version = 0;
};

// The file of one document: reading its text, setting it aside, replacing it.
class DocumentFile {
public:
    // `kind` names the document in messages and log events ("playlists", "workspaces");
    // `max_bytes` is the most the document may hold; `now_ms` stamps the name of a copy set
    // aside.
    DocumentFile(fs::path path, std::string kind, std::uint64_t max_bytes,
                 std::function<std::int64_t()> now_ms = {}, std::shared_ptr<log::LogSink> log = {});

    const fs::path& path() const noexcept { return path_; }
    const std::string& kind() const noexcept { return kind_; }
    std::uint64_t max_bytes() const noexcept { return max_bytes_; }
    log::LogSink& logger() const noexcept { return *log_; }

    // The whole text, none when the file does not exist; "<kind> document is larger than <max>
    // bytes; it is left as it is and not read" when it holds more than `max_bytes`.
    Task<std::optional<std::string>> read_text() const;
    // Moves the file aside; false (and logged) when that failed for a reason other than the file
    // being gone already.
    boost::asio::awaitable<bool> set_aside() const;
    // Creates the missing folders and replaces the file atomically ("<name>.tmp" beside it).
    Task<Unit> write_text(std::string text) const;

    // "<kind> document was written by a newer version of Quarn (version N); update Quarn to
    // change your <kind>"
    std::string newer_message(double version) const;
    // "<kind> document could not be set aside; <kind> are read-only until it is repaired"
    std::string read_only_message() const;

private:
    fs::path path_;
    std::string kind_;
    std::uint64_t max_bytes_;
    std::function<std::int64_t()> now_ms_;
    std::shared_ptr<log::LogSink> log_;
};

// Doc: a record with a `version` member (1), `Doc normalized() const`, and the record codec.
template <class Doc> class DocumentStore {
public:
    using Parsed = std::variant<Doc, NotADocument, NewerDocument>;

    explicit DocumentStore(DocumentFile file) : file_(std::move(file)) {}
    DocumentStore(const DocumentStore&) = delete;
    DocumentStore& operator=(const DocumentStore&) = delete;

    const fs::path& path() const noexcept { return file_.path(); }

    // The text read as a document: version 1 cleaned up, a newer version, or not a document.
    static Parsed parse(std::string_view text);
    // Pretty-printed with two spaces per level and one line feed.
    static std::string serialize(const Doc& doc);

    // Runs `change` (Doc& -> Result<Change<T>>) on a copy of the held document under the lock;
    // the copy is written and held only when the change succeeded and reports a change. (g++ 12:
    // a change function that captures more than references must be named before the co_await.)
    template <class T, class F> Task<T> mutate(F change) {
        std::optional<T> out;
        std::function<Result<bool>(Doc&)> erased = [&change, &out](Doc& doc) -> Result<bool> {
            auto r = change(doc);
            if (!r) return std::unexpected(std::move(r.error()));
            out.emplace(std::move(r->value));
            return r->changed;
        };
        auto done = co_await mutate_erased(std::move(erased));
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return std::move(*out);
    }

private:
    // With the lock held: the document as the file holds it (missing: empty), never failing for
    // a missing or damaged one, and why changes cannot be written when they cannot.
    struct Loaded {
        Doc doc;
        std::optional<std::string> refusal; // why changes cannot be written
    };
    Task<Loaded> load();
    // Replaces the file with the document.
    Task<Unit> write(const Doc& doc);
    Task<Unit> mutate_erased(std::function<Result<bool>(Doc&)> change);

    DocumentFile file_;
    quarn_async::AsyncMutex lock_;
    std::optional<Doc> held_;
    std::optional<std::string> refusal_;
};

} // namespace quarn_library::doc_store
