#pragma once
// Benchmarks: two or more providers compared on one track. A run records the chosen providers
// and the audio digest, queues one ordinary job per provider marked with the run's id, and its
// view shows those jobs beside every stored result of those provider versions for that audio.
#include "quarn_processors/scheduler.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_processors::benchmark {

using quarn_contract::processors::ProcessorBenchmarkRun;
using quarn_contract::processors::ProcessorBenchmarkView;

inline constexpr std::string_view kTooFewProviders =
    "choose at least two different installed providers to benchmark";
inline constexpr std::string_view kNoWavTrack = "choose an available WAV track to benchmark";
inline constexpr std::string_view kProviderUnavailable = "benchmark processor is unavailable: ";

// Checks everything first (so a refused run writes nothing), then stores the run and one queued
// job per provider, in the given order, and gives the run's view. Does not kick the runner.
boost::asio::awaitable<errors::Result<ProcessorBenchmarkView>>
create_processor_benchmark(store::ProcessorStore store,
                           std::shared_ptr<const scheduler::ProcessorSchedulerDeps> deps,
                           std::string track_id, std::vector<std::string> provider_ids);

// The run with its jobs among `jobs` (the scheduler's, in store order) and the stored results of
// its providers' versions for its audio digest (store order), wherever those results came from.
errors::Result<ProcessorBenchmarkView>
processor_benchmark_view(const store::ProcessorStore& store, const ProcessorBenchmarkRun& run,
                         std::vector<store::ProcessorJob> jobs);

} // namespace quarn_processors::benchmark
