#pragma once
// The adapter library on disk: the adapters root with "library.json", one folder per adapter
// under "items", private ".staging" folders for imports in progress and ".removing" for
// folders on their way out. The pure rules (identity, disclosure, the document's text) are in
// library.hpp; this is the part that touches files.
#include "quarn_adapters/error.hpp"
#include "quarn_adapters/types.hpp"
#include "quarn_contract/adapters.hpp"
#include "quarn_storage/endpoints.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_async {
class AsyncMutex;
}

namespace quarn_adapters::library {

namespace fs = std::filesystem;
using error::AdapterError;
using quarn_contract::adapters::AdapterImportDisclosure;
using quarn_contract::adapters::ImportedAdapterRecord;
using types::AdapterLibraryDocument;

// Inclusive size caps of the managed files.
struct ImportCaps {
    std::uint64_t weights = 1073741824; // 1 GiB: "adapter.safetensors", "adapter_model.safetensors"
    std::uint64_t config = 1048576;     // 1 MiB: "adapter_config.json"
};

// QUARN_ADAPTERS_DIR when set and not empty (unchanged), else "adapters" in the data folder.
fs::path adapters_root(const fs::path& data_folder, const quarn_storage::endpoints::EnvLookup& env =
                                                        quarn_storage::endpoints::process_lookup());

// Deletes the folder and everything below it; every error is ignored.
void remove_tree(const fs::path& path) noexcept;

// "library.json" at `path`: a missing file is the empty library; anything unreadable or invalid
// is MetadataUnavailable; a document whose "version" is above this build's is told by it before
// its records are read and refused ("adapter library document was written by a newer version of
// Quarn; it is left untouched and changes are not saved"). Reading never changes the file. On
// the calling thread.
std::expected<AdapterLibraryDocument, AdapterError> read_document_blocking(const fs::path& path);
boost::asio::awaitable<std::expected<AdapterLibraryDocument, AdapterError>>
read_document(fs::path path);

// Replaces the document atomically (synced), creating missing parent folders first; what is
// there is read first, and a document that does not read, or is a newer version's, is never
// replaced (the error read_document_blocking gives).
std::expected<void, AdapterError> write_document_blocking(const fs::path& path,
                                                          const AdapterLibraryDocument& document);
boost::asio::awaitable<std::expected<void, AdapterError>>
write_document(fs::path path, AdapterLibraryDocument document);

// Newest first by importedAt; records with equal times keep their document order.
std::vector<ImportedAdapterRecord> newest_first(std::vector<ImportedAdapterRecord> records);

// One managed file of a checked source: its name in the library and its source path with every
// link resolved.
struct SourceFile {
    std::string managed_name;
    fs::path resolved;
};

// A checked import source: a single weights file ("adapter.safetensors") or a PEFT folder
// ("adapter_model.safetensors", then "adapter_config.json").
struct SourceFiles {
    quarn_contract::adapters::ImportedAdapterFormat format =
        quarn_contract::adapters::ImportedAdapterFormat::Safetensors;
    std::vector<SourceFile> files;
};

// Checks a ".safetensors" file or a PEFT folder against the caps, without copying anything. On
// the calling thread.
std::expected<SourceFiles, AdapterError> source_files(const fs::path& source,
                                                      const ImportCaps& caps = {});

// A handle on the library at one root. The first handle on a root in a process sweeps what an
// earlier process left in ".staging" and ".removing", its document temporaries and the folders of
// "items" that no record names; later ones touch no file. Every operation reads "library.json"
// afresh. Import and remove hold a lock for their whole run that every handle on the same root
// shares, so no two read-modify-write cycles of the document interleave. The handle must outlive
// every operation it starts.
class AdapterLibrary {
public:
    using Clock = std::function<std::uint64_t()>;

    // Milliseconds since the Unix epoch, rounded down; 0 before the epoch.
    static std::uint64_t system_clock();

    static AdapterLibrary with_system_clock(const fs::path& root);
    static AdapterLibrary with_clock(const fs::path& root, Clock clock);

    // The root made absolute (links not resolved); empty when it cannot be.
    const fs::path& root() const { return root_; }
    const fs::path& document() const { return document_; }
    const fs::path& items() const { return items_; }

    // Size caps of an import; tests lower them to exercise the limits with small files.
    void set_caps(ImportCaps caps) { caps_ = caps; }

    boost::asio::awaitable<std::expected<std::vector<ImportedAdapterRecord>, AdapterError>>
    list() const;
    // True when the record was removed, false when no record has this id.
    boost::asio::awaitable<std::expected<bool, AdapterError>> remove(std::string id) const;
    // The path of the adapter's first managed file (not checked on disk).
    boost::asio::awaitable<std::expected<fs::path, AdapterError>>
    reveal_location(std::string id) const;
    // Brings a ".safetensors" file or a PEFT folder into the library; the record already
    // stored for the same content when there is one.
    boost::asio::awaitable<std::expected<ImportedAdapterRecord, AdapterError>>
    import(fs::path source, AdapterImportDisclosure disclosure) const;
    // The second half of import, for sources that were checked already (downloads, finished
    // trainings): copies the files into a private staging folder while hashing them, checks the
    // weights and commits the folder and its record. The disclosure is cleaned here.
    boost::asio::awaitable<std::expected<ImportedAdapterRecord, AdapterError>>
    import_staged(SourceFiles source, AdapterImportDisclosure disclosure) const;
    // Copies the adapter's managed files into `destination` (a sub-folder named by the id for a
    // PEFT adapter), hashing while copying, and proves that the copy still has the record's
    // identity; the record copied. Holds the import lock throughout and changes nothing in the
    // library; files already copied stay in `destination` after a failure.
    boost::asio::awaitable<std::expected<ImportedAdapterRecord, AdapterError>>
    copy_for_compatibility_proof(std::string id, fs::path destination) const;

private:
    AdapterLibrary(const fs::path& root, Clock clock);

    fs::path root_;
    fs::path document_;
    fs::path items_;
    Clock clock_;
    ImportCaps caps_;
    std::shared_ptr<quarn_async::AsyncMutex> lock_;
};

} // namespace quarn_adapters::library
