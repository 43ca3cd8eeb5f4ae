#include "quarn_desktop_lib/adopt_flow.hpp"

#include "quarn_desktop_lib/adopt_backup.hpp"

#include "quarn_adopt/adopt.hpp"
#include "quarn_adopt/inventory.hpp"
#include "quarn_adopt/verify.hpp"
#include "quarn_json/value_codecs.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace quarn_desktop_lib::adopt_flow {

namespace fs = std::filesystem;
using quarn_adopt::AdoptError;

std::expected<void, std::string> Job::run() {
    const auto now = std::chrono::system_clock::now();
    quarn_adopt::Result<quarn_adopt::Adoption> done =
        std::unexpected(AdoptError(AdoptError::StorageUnavailable{"no adoption ran"}));
    if (!backup) {
        // This inventory only sizes the progress bar; the run takes its own.
        auto inv = quarn_adopt::inventory::inventory(profile, probes);
        if (!inv) return std::unexpected(adopt_backup::say(inv.error()));
        {
            std::lock_guard lock(total_mutex_);
            total_ = inv->entries.size();
        }
        quarn_adopt::AdoptOptions options{version, 1073741824ull, now};
        done = quarn_adopt::adopt::adopt(profile, options, probes);
    } else {
        done = quarn_adopt::adopt::accept_backup(profile, *backup, now, probes);
    }
    if (!done) return std::unexpected(adopt_backup::say(done.error()));
    return {};
}

Phase Job::phase() const {
    std::lock_guard lock(phase_mutex_);
    return phase_;
}

quarn_json::Value Job::status() const {
    std::uint64_t total = 0;
    {
        std::lock_guard lock(total_mutex_);
        total = total_;
    }
    const Phase p = phase();
    // The counter holds the index of the file being backed up, so it never reaches total by
    // itself; a finished job has done every file.
    const std::uint64_t done =
        p.kind == Phase::Kind::Done ? total : std::min(probes.progress(), total);
    quarn_json::Object o;
    switch (p.kind) {
    case Phase::Kind::Idle:
        o["phase"] = "idle";
        break;
    case Phase::Kind::Running:
        o["phase"] = "running";
        break;
    case Phase::Kind::Done:
        o["phase"] = "done";
        break;
    case Phase::Kind::Failed:
        o["phase"] = "failed";
        break;
    }
    o["done"] = done;
    o["total"] = total;
    o["step"] = total > 0 ? "Backing up and checking: file " + std::to_string(done) + " of " +
                                std::to_string(total)
                          : std::string("Checking the library");
    o["error"] = p.kind == Phase::Kind::Failed ? quarn_json::Value(p.error) : quarn_json::Value();
    return o;
}

std::expected<void, std::string> Job::begin(const std::shared_ptr<Job>& job,
                                            std::function<void()> after_success) {
    {
        std::lock_guard lock(job->phase_mutex_);
        if (job->phase_.kind == Phase::Kind::Running || job->phase_.kind == Phase::Kind::Done)
            return {};
        job->phase_ = Phase{Phase::Kind::Running, {}};
    }
    try {
        std::thread([job, after_success = std::move(after_success)] {
            pthread_setname_np(pthread_self(), "quarn-adopt");
            auto outcome = job->run();
            {
                std::lock_guard lock(job->phase_mutex_);
                job->phase_ = outcome ? Phase{Phase::Kind::Done, {}}
                                      : Phase{Phase::Kind::Failed, outcome.error()};
            }
            if (outcome && after_success) after_success();
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(job->phase_mutex_);
        job->phase_ = Phase{};
        return std::unexpected("could not start the backup: " + e.code().message());
    }
    return {};
}

namespace {

// None, or Some("<path>") as the clean-up line writes it.
std::string aside_text(const std::optional<fs::path>& aside) {
    if (!aside) return "None";
    return "Some(" + quarn_json::debug_string(aside->string()) + ")";
}

} // namespace

Route decide(const fs::path& profile, bool existed, quarn_adopt::probes::Probes& probes,
             quarn_adopt::state::Time now, std::FILE* err) {
    namespace st = quarn_adopt::state;
    if (!existed) {
        auto fresh = st::init_fresh(profile, now);
        if (!fresh) return Refuse{fresh.error().display()};
        return Proceed{};
    }
    for (int pass = 0; pass < 3; ++pass) {
        const st::State state = st::detect(profile, probes);
        if (std::holds_alternative<st::Adopted>(state)) return Proceed{};
        if (const auto* c = std::get_if<st::Classic>(&state)) return Window{c->backup};
        if (const auto* r = std::get_if<st::ClassicRunning>(&state))
            return Refuse{AdoptError(AdoptError::ClassicRunning{r->description}).display()};
        if (const auto* u = std::get_if<st::ProfileInUse>(&state))
            return Refuse{AdoptError(AdoptError::ProfileInUse{u->description}).display()};
        if (const auto* f = std::get_if<st::Failed>(&state)) return Refuse{f->error.display()};
        if (const auto* i = std::get_if<st::Interrupted>(&state)) {
            for (const auto& folder : i->backups) {
                auto cleaned = quarn_adopt::verify::cleanup_interrupted(folder);
                if (!cleaned) return Refuse{cleaned.error().display()};
                std::fprintf(err, "quarn: removed interrupted backup %s (%s)\n",
                             folder.string().c_str(), aside_text(*cleaned).c_str());
            }
        }
        // Interrupted (cleaned) or Fresh: look again.
    }
    return Refuse{std::string(kUncheckable)};
}

} // namespace quarn_desktop_lib::adopt_flow
