#pragma once
// Test doubles for the registry's neighbours that do not exist yet: the Core host's engine view,
// its driver set and the engine drivers. The defaults document used with them is the real one.
#include "quarn_async/notify.hpp"
#include "quarn_engine/registry.hpp"
#include "quarn_json/reader.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace quarn_engine::testing {

using namespace quarn_engine::registry;
using quarn_contract::engine::JobStatus;
using quarn_engine_api::provider::Async;
using quarn_engine_api::provider::ComparisonPair;
using quarn_engine_api::provider::ComparisonVariant;
using quarn_engine_api::provider::EngineInfo;
using quarn_engine_api::provider::EngineProviderError;
using quarn_engine_api::provider::GenerateRequest;
using quarn_engine_api::provider::JobState;
using quarn_engine_api::provider::ProviderResult;
using quarn_engine_api::provider::StartResult;

// An engine driver that starts numbered jobs ("<name>-1", ...) and settles them when told.
class FakeDriver final : public EngineProvider {
public:
    explicit FakeDriver(std::string name) : name_(std::move(name)) {}

    // What the next start gives: a failure text, or (none) a new job.
    std::optional<std::string> refuse_start;
    // What abort_active answers.
    ProviderResult<std::optional<std::string>> abort_answer = std::optional<std::string>{};
    std::optional<std::string> canonical_error;
    std::optional<std::string> notice; // computeNotice of engine_info

    mutable std::atomic<int> job_state_calls{0};
    mutable std::atomic<int> request_error_calls{0};
    mutable std::atomic<int> resolve_calls{0};
    mutable std::atomic<int> abort_calls{0};
    mutable std::vector<std::string> cancelled;                 // guarded by mutex_
    mutable std::vector<std::optional<std::string>> blueprints; // guarded by mutex_

    const std::string& name() const { return name_; }

    // Brings a job to rest; its settled() waiters wake.
    void settle(const std::string& job_id) {
        {
            std::lock_guard lock(mutex_);
            auto& job = jobs_.at(job_id);
            job.settled = true;
            job.state.status = JobStatus::Done;
        }
        notify_.notify_all();
    }
    void settle_all() {
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, job] : jobs_) {
                job.settled = true;
                job.state.status = JobStatus::Done;
            }
        }
        notify_.notify_all();
    }
    // A job this driver knows without having started it through the registry.
    void adopt(const std::string& job_id) {
        std::lock_guard lock(mutex_);
        jobs_[job_id] = Job{};
    }
    std::vector<std::string> cancelled_jobs() const {
        std::lock_guard lock(mutex_);
        return cancelled;
    }

    std::optional<std::string> canonical_request_error(const quarn_json::Value&) const override {
        return canonical_error;
    }
    bool valid_blueprint(std::string_view b) const override { return b == name_; }
    bool is_comparison_control(const GenerateRequest& r) const override {
        return r.preset == name_;
    }
    std::optional<std::string> comparison_recipe_error(const GenerateRequest&,
                                                       const GenerateRequest&) const override {
        return name_ + " compares nothing";
    }
    std::string id() const override { return name_; }
    Async<EngineInfo> engine_info() const override {
        EngineInfo info;
        info.id = name_;
        info.compute_notice = notice;
        co_return info;
    }
    std::optional<std::string> active_engine_id() const override { return name_; }
    std::optional<std::string> request_error(const quarn_json::Value&) const override {
        ++request_error_calls;
        return name_ + " refuses";
    }
    Async<GenerateRequest> resolve_queued_request(GenerateRequest request) const override {
        ++resolve_calls;
        request.preset = name_;
        co_return request;
    }
    Async<ComparisonPair> resolve_comparison_pair(GenerateRequest request,
                                                  ComparisonVariant) const override {
        ++resolve_calls;
        request.preset = name_;
        ComparisonPair pair{request, request};
        co_return pair;
    }
    StartResult start_generate(GenerateRequest,
                               std::optional<std::string> blueprint) const override {
        std::lock_guard lock(mutex_);
        blueprints.push_back(std::move(blueprint));
        if (refuse_start) return std::unexpected(*refuse_start);
        std::string id = name_ + "-" + std::to_string(++started_);
        jobs_[id] = Job{};
        return id;
    }
    std::expected<JobState, std::string> job_state(std::string_view job_id) const override {
        ++job_state_calls;
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(std::string(job_id));
        if (it == jobs_.end())
            return std::unexpected(name_ + " does not know " + std::string(job_id));
        return it->second.state;
    }
    Async<std::optional<JobState>> settled(std::string job_id) const override {
        while (true) {
            const auto epoch = notify_.epoch();
            std::optional<JobState> state;
            {
                std::lock_guard lock(mutex_);
                auto it = jobs_.find(job_id);
                if (it == jobs_.end()) break;
                if (it->second.settled) state = it->second.state;
            }
            if (state) co_return state;
            co_await notify_.wait_after(epoch);
        }
        co_return std::optional<JobState>{};
    }
    Async<void> cancel_direct(std::string job_id) const override {
        {
            std::lock_guard lock(mutex_);
            cancelled.push_back(job_id);
        }
        co_return ProviderResult<void>{};
    }
    Async<std::optional<std::string>> abort_active(std::string, std::string) const override {
        ++abort_calls;
        co_return abort_answer;
    }
    std::optional<std::string> blueprint(std::string_view job_id) const override {
        return name_ + ":" + std::string(job_id);
    }

private:
    struct Job {
        JobState state;
        bool settled = false;
    };
    std::string name_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, Job> jobs_;
    mutable int started_ = 0;
    mutable quarn_async::Notify notify_;
};

class FakeFactory final : public DriverFactory {
public:
    std::shared_ptr<FakeDriver> ace = std::make_shared<FakeDriver>("ace");
    std::optional<std::string> v2_canonical_error;
    mutable std::atomic<int> engine_v2_calls{0};

    Driver ace_compat() const override { return ace; }
    Driver engine_v2(std::string_view plugin_id) const override {
        ++engine_v2_calls;
        auto d = std::make_shared<FakeDriver>("v2:" + std::string(plugin_id));
        std::lock_guard lock(mutex_);
        made_.push_back(d);
        return d;
    }
    std::optional<std::string> v2_canonical_request_error(const quarn_json::Value&) const override {
        return v2_canonical_error;
    }
    // The second-generation driver made for the pack, if any.
    std::shared_ptr<FakeDriver> v2(std::string_view plugin_id) const {
        std::lock_guard lock(mutex_);
        for (const auto& d : made_)
            if (d->name() == "v2:" + std::string(plugin_id)) return d;
        return nullptr;
    }
    std::vector<std::shared_ptr<FakeDriver>> made() const {
        std::lock_guard lock(mutex_);
        return made_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::shared_ptr<FakeDriver>> made_;
};

// The installed packs. Manifests and descriptors are set per pack; the host's calls are counted.
class FakeHost final : public EngineHost {
public:
    struct Pack {
        std::optional<std::string> active_version;
        std::optional<PluginManifest> manifest; // none: unreadable
        std::expected<SignedDescriptor, std::string> descriptor =
            std::unexpected(std::string("no descriptor"));
    };

    void put(const std::string& id, Pack pack) {
        std::lock_guard lock(mutex_);
        if (!packs_.contains(id)) order_.push_back(id);
        packs_[id] = std::move(pack);
    }
    void set_running(const std::string& id, bool running) {
        std::lock_guard lock(mutex_);
        if (running)
            running_.insert(id);
        else
            running_.erase(id);
    }
    void set_notice(std::optional<std::string> notice) {
        std::lock_guard lock(mutex_);
        notice_ = std::move(notice);
    }
    int list_calls() const { return list_calls_; }

    std::vector<InstalledPluginRef> list_installed() const override {
        ++list_calls_;
        std::lock_guard lock(mutex_);
        std::vector<InstalledPluginRef> out;
        for (const auto& id : order_)
            out.push_back({id, packs_.at(id).active_version});
        return out;
    }
    std::optional<PluginManifest> read_installed_manifest(std::string_view id,
                                                          std::string_view version) const override {
        std::lock_guard lock(mutex_);
        const auto& pack = packs_.at(std::string(id));
        if (pack.active_version != version) return std::nullopt;
        return pack.manifest;
    }
    std::expected<SignedDescriptor, std::string>
    read_signed_descriptor(std::string_view id, std::string_view,
                           const PluginManifest&) const override {
        std::lock_guard lock(mutex_);
        return packs_.at(std::string(id)).descriptor;
    }
    bool sidecar_running(std::string_view id) const override {
        std::lock_guard lock(mutex_);
        return running_.contains(std::string(id));
    }
    std::optional<std::string> compute_notice(const PluginManifest&) const override {
        std::lock_guard lock(mutex_);
        return notice_;
    }
    quarn_sdk::platform::HostPlatform host_platform() const override { return {"linux", "x64"}; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, Pack> packs_;
    std::set<std::string> running_;
    std::optional<std::string> notice_;
    mutable std::atomic<int> list_calls_{0};
};

} // namespace quarn_engine::testing
