#pragma once
// The adoption job: the takeover of the classic profile on its own thread "quarn-adopt", with
// the phase and the progress the adoption page polls; and the start-up decision over the
// profile's adoption state.
#include "quarn_desktop_lib/adopt_probes.hpp"

#include "quarn_adopt/state.hpp"
#include "quarn_json/value.hpp"

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quarn_desktop_lib::adopt_flow {

struct Phase {
    enum class Kind { Idle, Running, Done, Failed };
    Kind kind = Kind::Idle;
    std::string error; // Failed only
};

struct Job {
    std::string profile;
    std::string version;
    std::optional<std::filesystem::path> backup; // a sealed backup left without its marker
    adopt_probes::ShellProbes probes;

    // Backs up (or accepts the sealed backup) and writes the marker; the failure's user text.
    std::expected<void, std::string> run();
    // The status record {"phase", "done", "total", "step", "error"}.
    quarn_json::Value status() const;
    // Starts the job thread unless a job runs or is done; `after_success` runs on that thread
    // once the phase says done. The error is "could not start the backup: " + the system's text.
    static std::expected<void, std::string> begin(const std::shared_ptr<Job>& job,
                                                  std::function<void()> after_success);
    Phase phase() const;

private:
    mutable std::mutex total_mutex_;
    std::uint64_t total_ = 0;
    mutable std::mutex phase_mutex_;
    Phase phase_;
};

struct Proceed {};
struct Window {
    std::optional<std::filesystem::path> backup;
};
struct Refuse {
    std::string text;
};
using Route = std::variant<Proceed, Window, Refuse>;

inline constexpr std::string_view kUncheckable =
    "The library could not be checked. Start Quarn again.";

// Steps 3 and 4 of the start-up decision: a fresh profile gets its marker; otherwise the state
// is detected at most three times, interrupted backups cleaned up in between (each reported on
// `err`).
Route decide(const std::filesystem::path& profile, bool existed,
             quarn_adopt::probes::Probes& probes, quarn_adopt::state::Time now, std::FILE* err);

} // namespace quarn_desktop_lib::adopt_flow
