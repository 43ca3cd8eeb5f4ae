#include "quarn_core/wiring/gesture/channels.hpp"

#include "quarn_core/wiring/gesture/ledger.hpp"
#include "quarn_core/wiring/gesture/proof.hpp"

#include "quarn_core/host/proof.hpp"

#include "quarn_plugins/channels.hpp"
#include "quarn_plugins/install_queue.hpp"

#include "quarn_async/blocking.hpp"

#include <algorithm>
#include <limits>

namespace quarn_core::wiring::gesture::channels {

const Row* find(std::string_view channel) {
    const auto row = std::ranges::find(kTable, channel, &Row::name);
    return row == kTable.end() ? nullptr : &*row;
}

bool is_gesture_channel(std::string_view channel) {
    return find(channel) != nullptr;
}

namespace {

std::optional<Outcome> outcome_of(const quarn_json::Value& v) {
    std::string_view name;
    if (v.is_string()) {
        name = v.get_string();
    } else if (v.is_object() && v.get_object().size() == 1 &&
               v.get_object().begin()->value().is_null()) {
        name = v.get_object().begin()->key();
    } else {
        return std::nullopt;
    }
    if (name == "done") return Outcome::Done;
    if (name == "cancelled") return Outcome::Cancelled;
    if (name == "failed") return Outcome::Failed;
    return std::nullopt;
}

// Each optional member: null is absent; a value of the wrong type makes the report unreadable.
bool read_paths(const quarn_json::Value& v, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    std::vector<std::string> paths;
    for (const auto& p : v.get_array()) {
        if (!p.is_string()) return false;
        paths.emplace_back(p.get_string());
    }
    out = std::move(paths);
    return true;
}

bool read_error(const quarn_json::Value& v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = std::string(v.get_string());
    return true;
}

bool read_choice(const quarn_json::Value& v, std::optional<std::uint32_t>& out) {
    if (v.is_null()) return true;
    std::uint64_t n = 0;
    if (v.is_uint64()) {
        n = v.get_uint64();
    } else if (v.is_int64() && v.get_int64() >= 0) {
        n = static_cast<std::uint64_t>(v.get_int64());
    } else {
        return false;
    }
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

const quarn_json::Value kNull = nullptr;

std::optional<Report> read_members(const quarn_json::Value& outcome, const quarn_json::Value& paths,
                                   const quarn_json::Value& error,
                                   const quarn_json::Value& choice) {
    Report report;
    auto o = outcome_of(outcome);
    if (!o) return std::nullopt;
    report.outcome = *o;
    if (!read_paths(paths, report.paths) || !read_error(error, report.error) ||
        !read_choice(choice, report.choice))
        return std::nullopt;
    return report;
}

} // namespace

std::optional<Report> read_report(const quarn_json::Value& json) {
    if (json.is_array()) {
        const auto& a = json.get_array();
        if (a.size() != 4) return std::nullopt;
        return read_members(a[0], a[1], a[2], a[3]);
    }
    if (!json.is_object()) return std::nullopt;
    const auto& o = json.get_object();
    const auto member = [&](std::string_view key) -> const quarn_json::Value& {
        const auto* v = o.if_contains(key);
        return v ? *v : kNull;
    };
    if (!o.contains("outcome")) return std::nullopt;
    return read_members(member("outcome"), member("paths"), member("error"), member("choice"));
}

boost::asio::awaitable<Planned> plan_choose_location(Ctx, quarn_json::Array) {
    quarn_json::Object spec;
    spec.emplace("title", "Choose the folder for Quarn data");
    spec.emplace("button", "Use this folder");
    spec.emplace("filters", quarn_json::Array());
    spec.emplace("mayCreate", true);
    co_return Planned::gesture(Kind::PickFolder, quarn_json::Value(std::move(spec)),
                               Work{Work::StorageLocation{}});
}

boost::asio::awaitable<Planned> plan_restart_to_apply(Ctx ctx, quarn_json::Array) {
    if (ctx.deps.install_queue && !ctx.deps.install_queue->entries().empty())
        co_return Planned::answer(failed("Wait for queued plugin downloads to finish or cancel "
                                         "them before restarting."));
    co_return Planned::gesture(Kind::Relaunch, quarn_json::Object(), Work{});
}

boost::asio::awaitable<Planned> plan_update_install(Ctx, quarn_json::Array) {
    co_return Planned::gesture(Kind::QuitInstall, quarn_json::Object(), Work{});
}

namespace {

boost::asio::awaitable<quarn_json::Value> storage_location(Ctx ctx, const Report& report) {
    std::optional<std::filesystem::path> picked;
    if (report.outcome == Outcome::Done && report.paths && report.paths->size() == 1) {
        std::filesystem::path folder(report.paths->front());
        if (!folder.is_absolute())
            co_return coded("a picked folder must be an absolute path", "bad_request");
        picked = std::move(folder);
    }
    auto storage = ctx.storage;
    auto op = quarn_async::run_blocking(
        [storage, picked] { return storage.choose_storage_location(picked); });
    auto location = co_await std::move(op);
    if (!location) co_return failed_from(location.error());
    co_return ok(quarn_json::to_value(*location));
}

boost::asio::awaitable<quarn_json::Value> compatibility_proof(Ctx ctx, std::string adapter_id,
                                                              bool consent) {
    auto proofs = proof::proofs(ctx);
    if (!proofs) co_return std::move(proofs.error());
    if (!consent) co_return ok(nullptr);
    auto op = (*proofs)->run_confirmed(std::move(adapter_id));
    auto record = co_await std::move(op);
    if (!record) co_return failed(record.error());
    co_return ok(std::move(*record));
}

} // namespace

boost::asio::awaitable<Planned> plan(Ctx ctx, std::string channel, quarn_json::Array args) {
    const Row* row = find(channel);
    if (!row)
        co_return Planned::answer(coded(channel + " is not a gesture channel", "bad_request"));
    auto op = row->plan(std::move(ctx), std::move(args));
    co_return co_await std::move(op);
}

boost::asio::awaitable<quarn_json::Value> finish(Ctx ctx, Grant grant, quarn_json::Value json) {
    auto report = read_report(json);
    if (!report) co_return coded("gesture report is invalid", "bad_request");
    if (report->paths && !is_dialog(grant.kind))
        co_return coded(grant.channel + ": this gesture returns no paths", "bad_request");
    if (report->outcome == Outcome::Failed) {
        if (report->error) co_return failed(*report->error);
        co_return failed(grant.channel + ": the gesture failed");
    }
    auto& work = grant.work.value;
    if (std::holds_alternative<Work::None>(work)) co_return ok(nullptr);
    if (std::holds_alternative<Work::StorageLocation>(work)) {
        auto op = storage_location(std::move(ctx), *report);
        co_return co_await std::move(op);
    }
    if (auto* feedback = std::get_if<Work::Feedback>(&work))
        co_return reveal::feedback_opened(feedback->label, feedback->diagnostics);
    if (auto* dialog = std::get_if<Work::Dialog>(&work)) {
        std::vector<std::string> paths;
        if (report->outcome == Outcome::Done && report->paths) paths = std::move(*report->paths);
        auto op = dialogs::finish(std::move(ctx), std::move(dialog->work), std::move(paths));
        co_return co_await std::move(op);
    }
    if (auto* proof = std::get_if<Work::CompatibilityProof>(&work)) {
        auto op =
            compatibility_proof(std::move(ctx), std::move(proof->adapter_id), report->consent());
        co_return co_await std::move(op);
    }
    auto& agent_work = std::get<Work::Agent>(work);
    auto op = agent::finish(std::move(ctx), std::move(agent_work.work), report->consent());
    co_return co_await std::move(op);
}

namespace {

boost::asio::awaitable<quarn_core::registry::HandlerResult>
refuse_without_shell(quarn_core::registry::CallContext, quarn_core::registry::Args) {
    co_return std::unexpected(quarn_core::registry::HandlerError(std::string(kNativeRequired)));
}

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps&) {
    // Only the rows this step owns; the others are registered by their own modules.
    for (const auto name : kRegistered) {
        if (auto registered = registry.register_handler(name, &refuse_without_shell); !registered)
            return registered;
    }
    return {};
}

} // namespace quarn_core::wiring::gesture::channels
