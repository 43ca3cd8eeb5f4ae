#pragma once
// The dispatch of derived takes, one per Core and shared by the four derive channels: it plans a
// take, checks that it can run now on this machine, and hands it to the generation queue as an
// external entry that runs through a queue engine of its own; it also cancels such takes. The
// engine work goes through the Core host's derive engine (`DeriveEngine`, quarn-host seams).
#include "quarn_core/host/derive_plan.hpp"

#include "quarn_core/host/seams.hpp"
#include "quarn_queue/scheduler.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn_hardware::host_facts {
class HostFacts;
}
namespace quarn_core::host {
class CoreHost;
}
namespace quarn_core::host::derive_started {
struct StartedDerive;
}

namespace quarn_core::host::derive_dispatch {

using derive_plan::DeriveRefusal;
using derive_plan::DeriveRefusalCode;

// Why a derived take does not start (or, for the last two, how it ended). The display text is
// what the user reads.
class DeriveDispatchError {
public:
    struct Refused {
        DeriveRefusal refusal;
        bool operator==(const Refused&) const = default;
    };
    struct Busy {
        bool operator==(const Busy&) const = default;
    };
    struct ParentMissing {
        bool operator==(const ParentMissing&) const = default;
    };
    struct ParentMismatch {
        bool operator==(const ParentMismatch&) const = default;
    };
    struct Unsupported {
        bool operator==(const Unsupported&) const = default;
    };
    // The code is kept for the progress event; only the message is shown.
    struct Engine {
        std::string code;
        std::string message;
        bool operator==(const Engine&) const = default;
    };
    struct Stopped {
        bool operator==(const Stopped&) const = default;
    };
    using Variant =
        std::variant<Refused, Busy, ParentMissing, ParentMismatch, Unsupported, Engine, Stopped>;

    template <class V>
    requires std::is_constructible_v<Variant, V> DeriveDispatchError(V v) : value_(std::move(v)) {}

    const Variant& variant() const noexcept { return value_; }
    template <class V> bool is() const noexcept { return std::holds_alternative<V>(value_); }
    template <class V> const V* get_if() const noexcept { return std::get_if<V>(&value_); }

    std::string display() const;
    // The refusal code the derive channels answer with.
    DeriveRefusalCode code() const;

    bool operator==(const DeriveDispatchError&) const = default;

private:
    Variant value_;
};

// The engine failure with its code and message.
DeriveDispatchError engine_error(std::string code, std::string message);

// The queue entry ids of the derived takes a dispatch started that have not settled, oldest
// first. The lock is held only to push, copy or remove.
class ActiveList {
public:
    void push(std::string id);
    // Removes every occurrence.
    void remove(std::string_view id);
    std::vector<std::string> copy() const;
    std::optional<std::string> oldest() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> ids_;
};

// What a dispatch reaches through the queue host.
struct DeriveHost {
    // Readiness and the GPU arbiter.
    std::shared_ptr<wiring::host::QueueHost> queue;
    std::shared_ptr<const quarn_queue::scheduler::GenerationQueueScheduler> scheduler;
    // The engine a new take would run on.
    std::shared_ptr<const quarn_engine_api::target::EngineTargetProvider> registry;
    // Installed manifests and signed descriptors.
    std::shared_ptr<const quarn_engine::registry::EngineHost> engines;
    // Absent when this host cannot run derived takes.
    std::shared_ptr<DeriveEngine> engine;

    // Over the Core's queue host and the Core host: the host's engine sidecars give the derive
    // engine. None when the queue host is not the Core's (there is no scheduler to run on).
    static std::optional<DeriveHost> of(const std::shared_ptr<wiring::host::QueueHost>& queue,
                                        const std::shared_ptr<quarn_core::host::CoreHost>& core);
};

using StartOutcome = std::expected<derive_started::StartedDerive, DeriveDispatchError>;

class DeriveDispatch {
public:
    explicit DeriveDispatch(DeriveHost host) : host_(std::move(host)) {}

    // The machine facts the video-memory gate reads; without them the gate is skipped.
    void set_host_facts(std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts) {
        host_facts_ = std::move(facts);
    }

    // The engine a derive would use now, or the refusal.
    derive_plan::TargetOrRefusal active_target() const;

    // Plans the request with `plan`, checks it against the machine, the parent take, the GPU
    // arbiter and the queue, and admits it as a pending queue entry.
    boost::asio::awaitable<StartOutcome> start(quarn_json::Value request,
                                               derive_plan::PlanFn plan) const;

    // Cancels the derived take `job_id` names, or the oldest unsettled one; true when the queue
    // removed a waiting take or asked the running one to stop.
    boost::asio::awaitable<bool> cancel(std::optional<std::string> job_id) const;

    const DeriveHost& host() const noexcept { return host_; }
    const std::shared_ptr<ActiveList>& active() const noexcept { return active_; }

private:
    // The parent's audio file, checked against the fingerprint the plan was made with.
    boost::asio::awaitable<std::expected<std::filesystem::path, DeriveDispatchError>>
    parent_source(const quarn_json::Value& result) const;

    DeriveHost host_;
    std::shared_ptr<ActiveList> active_ = std::make_shared<ActiveList>();
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> host_facts_;
};

} // namespace quarn_core::host::derive_dispatch
