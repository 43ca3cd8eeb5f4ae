#pragma once
// The only reader and writer of "processor-jobs.json". The document lives in memory; reads are
// copies, changes are applied under a short lock, and callers save after each change, which
// rewrites the whole file atomically. Saves reach the disk in the order they were asked for.
//
// A file that cannot be used is never lost: one that does not parse is set aside under a
// unique ".corrupt" name and the store starts afresh; one that cannot be read, cannot be set
// aside, or comes from a newer version stays untouched, and the store refuses every change.
#include "quarn_processors/errors.hpp"
#include "quarn_processors/store_doc.hpp"
#include "quarn_storage/document.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_processors::store {

using errors::ProcessorError;
using errors::Result;
using quarn_contract::processors::ProcessorAcknowledgement;
using quarn_contract::processors::ProcessorBenchmarkRun;
using quarn_contract::processors::ProcessorResultRecord;
using quarn_contract::processors::ProcessorSettings;

inline constexpr std::string_view kFileName = "processor-jobs.json";
inline constexpr std::string_view kNotLoaded = "processor store was not loaded";

class ProcessorStore {
public:
    explicit ProcessorStore(std::filesystem::path path);

    const std::filesystem::path& path() const;

    // Brings the document into memory once; never writes the file (except to set a broken one
    // aside) and reports nothing.
    boost::asio::awaitable<void> load() const;
    // What the load found (Unopened before it).
    quarn_storage::document::State load_outcome() const;

    Result<std::vector<ProcessorJob>> jobs() const;
    Result<std::vector<ProcessorResultRecord>> results(std::string_view track_id) const;
    Result<std::vector<ProcessorResultRecord>> all_results() const;
    Result<std::vector<ProcessorBenchmarkRun>> benchmarks() const;
    Result<ProcessorSettings> settings() const;

    // Changes in memory; callers persist after them.
    // Replaces the job of the same id in place (its kept object stays), or appends it; a job's
    // benchmark run takes the job's "updatedAt".
    Result<void> upsert_job(const ProcessorJob& job) const;
    // A present, non-empty id sets the capability's default; otherwise it is removed.
    Result<void> set_default(std::string_view capability,
                             const std::optional<std::string>& plugin_id) const;
    Result<void> put_acknowledgement(const std::string& key,
                                     const ProcessorAcknowledgement& ack) const;
    Result<void> upsert_benchmark(const ProcessorBenchmarkRun& run) const;
    // Each record replaces the stored ones of the same track, capability, plug-in, version,
    // audio and configuration, and goes to the end.
    Result<void> record_results(const std::vector<ProcessorResultRecord>& records) const;

    // Writes the document as it stands once the save's turn has come.
    boost::asio::awaitable<Result<void>> persist() const;
    boost::asio::awaitable<Result<void>> save_job(ProcessorJob job) const;
    boost::asio::awaitable<Result<void>> acknowledge(std::string key,
                                                     ProcessorAcknowledgement ack) const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

// The path's text followed directly by the suffix.
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix);

} // namespace quarn_processors::store
