#pragma once
// The library's own small documents beside "library.json" ("playlists.json", "workspaces.json"):
// held documents of the storage library (quarn_storage::document::HeldDocument: one lock, the
// document held after the first operation read it, every change written before it is held)
// under the library's rules for them.
//
// Reading: a missing file is an empty document; a read error (text that is not UTF-8 included)
// is returned and nothing is held, so the next operation reads again. So is a file larger than
// the document's cap: it is not read, and left as it is (it may hold real work); a change whose
// document would be larger than the cap is refused. A file that is not a document of version 1
// is set aside under a unique, time-stamped name and an empty document is used; when it cannot be
// set aside it is never saved over: the store keeps an empty document and refuses every change
// until it is repaired. A document of a newer version is left as it is: operations see an empty
// document and every change is refused with a clear error.
#include "quarn_library/error.hpp"
#include "quarn_library/log.hpp"
#include "quarn_library/store.hpp"

#include "quarn_storage/document/held.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_library::doc_store {

namespace fs = std::filesystem;
namespace document = quarn_storage::document;

// Where one of the documents lies and how it is named.
struct DocumentFile {
    // `kind` names the document in messages and log events ("playlists", "workspaces");
    // `max_bytes` is the most the document may hold; `now_ms` stamps the name of a copy set
    // aside.
    DocumentFile(fs::path path, std::string kind, std::uint64_t max_bytes,
                 std::function<std::int64_t()> now_ms = {}, std::shared_ptr<log::LogSink> log = {});

    document::Spec spec() const;

    fs::path path;
    std::string kind;
    std::uint64_t max_bytes;
    std::function<std::int64_t()> now_ms;
    std::shared_ptr<log::LogSink> log;
};

// Doc: a record with a `version` member (1), `Doc normalized() const`, and the record codec.
template <class D> struct LibraryCodec {
    using Doc = D;
    using Error = error::LibraryError;

    std::string kind;
    std::uint64_t max_bytes = 0;

    // Version 1 cleaned up, not a document, or not UTF-8 (a read error); a newer version's is
    // told by the document's Spec before it comes here.
    document::Verdict<Doc> parse(std::string_view text) const;
    // Pretty-printed with two spaces per level and one line feed.
    std::string serialize(const Doc& doc) const;
    // "<kind> document is larger than <max> bytes; it is left as it is and not read", "stream
    // did not contain valid UTF-8", or the system's error.
    std::optional<Error> unusable(const document::Found& found) const;
    // "<kind> document was written by a newer version of Quarn (version N); update Quarn to
    // change your <kind>", "<kind> document could not be set aside; <kind> are read-only until it
    // is repaired", "<kind> document would be larger than <max> bytes", or the system's error.
    Error failed(const document::WriteError& error) const;
};

template <class Doc> class DocumentStore : public document::HeldDocument<LibraryCodec<Doc>> {
public:
    explicit DocumentStore(const DocumentFile& file)
        : document::HeldDocument<LibraryCodec<Doc>>(file.spec(),
                                                    LibraryCodec<Doc>{file.kind, file.max_bytes}) {}

    // The codec's reading and writing of the text, whatever the document's name and cap.
    static document::Verdict<Doc> parse(std::string_view text) {
        return LibraryCodec<Doc>{}.parse(text);
    }
    static std::string serialize(const Doc& doc) { return LibraryCodec<Doc>{}.serialize(doc); }
};

} // namespace quarn_library::doc_store
