#pragma once
// The only reader and writer of "processor-jobs.json". The document is the storage library's
// held document: reads are copies of it; each change runs on a copy, is written atomically
// (the whole file) and is held only once the write reached the disk, so a change answered with
// an error leaves the store as it was. Changes reach the disk in the order they were asked for.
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

    // The changes, each one write; all answer kNotLoaded before the load.
    // Replaces the job of the same id in place (its kept object stays), or appends it; a job's
    // benchmark run takes the job's "updatedAt".
    boost::asio::awaitable<Result<void>> save_job(ProcessorJob job) const;
    // Saves the job only while the store holds `expected` for its id (nothing is written
    // otherwise); whether it did.
    boost::asio::awaitable<Result<bool>> save_job_over(ProcessorJob expected,
                                                       ProcessorJob job) const;
    // The results recorded (as record_results) and the job saved, together.
    boost::asio::awaitable<Result<void>>
    finish_job(ProcessorJob job, std::vector<ProcessorResultRecord> records) const;
    // A present, non-empty id sets the capability's default; otherwise it is removed.
    boost::asio::awaitable<Result<void>> set_default(std::string capability,
                                                     std::optional<std::string> plugin_id) const;
    boost::asio::awaitable<Result<void>> acknowledge(std::string key,
                                                     ProcessorAcknowledgement ack) const;
    // The run (replacing the one of its id) and its jobs (as save_job), together.
    boost::asio::awaitable<Result<void>> save_benchmark(ProcessorBenchmarkRun run,
                                                        std::vector<ProcessorJob> jobs) const;
    // Each record replaces the stored ones of the same track, capability, plug-in, version,
    // audio and configuration, and goes to the end.
    boost::asio::awaitable<Result<void>>
    record_results(std::vector<ProcessorResultRecord> records) const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

// The path's text followed directly by the suffix.
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix);

} // namespace quarn_processors::store
