#include "quarn_queue/service.hpp"

#include "quarn_queue/comparison.hpp"
#include "quarn_queue/gpu_retry.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_engine_api/js_json.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_storage/ids.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quarn_queue::service {

using error::QueueError;
using Kind = QueueError::Kind;
using quarn_json::Value;
using scheduler::QueueSnapshot;

Result<GenerateRequest> read_request(Value request) {
    auto read = quarn_engine_api::js_json::decode_request(std::move(request));
    if (!read) return std::unexpected(QueueError(read.error()));
    return std::move(*read);
}

std::optional<std::size_t> parse_take_count(const Value& value) {
    // The reader keeps integers written without fraction or exponent as integers; 2.0 stays a
    // double and is refused.
    std::uint64_t n = 0;
    if (value.is_uint64())
        n = value.get_uint64();
    else if (value.is_int64() && value.get_int64() >= 0)
        n = static_cast<std::uint64_t>(value.get_int64());
    else
        return std::nullopt;
    if (n < 1 || n > 4) return std::nullopt;
    return static_cast<std::size_t>(n);
}

std::optional<ComparisonVariant> parse_comparison_variant(const Value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& o = value.get_object();
    auto profile = o.find("profileId");
    if (profile == o.end() || !profile->value().is_string()) return std::nullopt;
    const auto units = quarn_contract::jsstr::utf16_len(profile->value().get_string());
    if (units < 1 || units > 128) return std::nullopt;
    ComparisonVariant variant;
    variant.profile_id = std::string(profile->value().get_string());
    for (auto [key, slot] :
         {std::pair{"steps", &variant.steps}, std::pair{"guidance", &variant.guidance}}) {
        auto it = o.find(key);
        if (it == o.end()) continue;
        auto d = quarn_json::number_as_double(it->value());
        if (!d) return std::nullopt;
        *slot = *d;
    }
    return variant;
}

std::expected<void, QueueError> valid_group_id(std::string_view id) {
    const auto units = quarn_contract::jsstr::utf16_len(id);
    if (units < 1 || units > 128) return std::unexpected(QueueError(Kind::InvalidComparisonGroup));
    return {};
}

bool default_coin() {
    const auto id = quarn_storage::ids::uuid_v4();
    // The last hexadecimal digit of the random identifier.
    return quarn_json::ascii::hex_value(id.back()) % 2 == 0;
}

GenerationQueue::GenerationQueue(scheduler::GenerationQueueScheduler scheduler,
                                 std::shared_ptr<const QueueAdmission> admission)
    : scheduler_(std::move(scheduler)), admission_(std::move(admission)), coin_(default_coin) {}

std::expected<void, QueueError> GenerationQueue::validate(const Value& request) const {
    if (auto why = admission_->request_error(request))
        return std::unexpected(QueueError::invalid_request(*why));
    return {};
}

boost::asio::awaitable<Result<QueueSnapshot>>
GenerationQueue::enqueue_generation_comparison(Value request, Value variant_value) const {
    if (auto ok = validate(request); !ok) co_return std::unexpected(ok.error());
    auto variant = parse_comparison_variant(variant_value);
    if (!variant) co_return std::unexpected(QueueError(Kind::InvalidComparisonVariant));
    auto leased = co_await scheduler_.acquire_admission();
    if (!leased) co_return std::unexpected(leased.error());
    auto lease = std::move(*leased);
    auto read = read_request(std::move(request));
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto op = admission_->resolve_comparison_pair(std::move(*read), std::move(*variant));
    auto pair = co_await std::move(op);
    if (!pair) co_return std::unexpected(QueueError(pair.error()));
    auto target = admission_->current_target();
    if (!target) co_return std::unexpected(QueueError(target.error()));
    const auto group = quarn_storage::ids::uuid_v4();
    auto inserts = comparison::build_blind_comparison(std::move(pair->control),
                                                      std::move(pair->candidate), coin_(), group);
    for (auto& insert : inserts)
        insert.target = *target;
    auto snap = co_await scheduler_.enqueue_batch(std::move(inserts));
    lease.release();
    co_return snap;
}

boost::asio::awaitable<Result<std::pair<QueueSnapshot, std::string>>>
GenerationQueue::enqueue_generation(Value request) const {
    if (auto ok = validate(request); !ok) co_return std::unexpected(ok.error());
    auto leased = co_await scheduler_.acquire_admission();
    if (!leased) co_return std::unexpected(leased.error());
    auto lease = std::move(*leased);
    auto read = read_request(std::move(request));
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto op = admission_->resolve_queued_request(std::move(*read));
    auto resolved = co_await std::move(op);
    if (!resolved) co_return std::unexpected(QueueError(resolved.error()));
    auto target = admission_->current_target();
    if (!target) co_return std::unexpected(QueueError(target.error()));
    quarn_contract::generation_queue::QueueInsert insert{std::nullopt, *target,
                                                         std::move(*resolved)};
    auto queued = co_await scheduler_.enqueue_with_id(std::move(insert));
    lease.release();
    co_return queued;
}

boost::asio::awaitable<Result<QueueSnapshot>>
GenerationQueue::edit_generation(std::string id, Value request) const {
    if (auto ok = validate(request); !ok) co_return std::unexpected(ok.error());
    auto leased = co_await scheduler_.acquire_admission();
    if (!leased) co_return std::unexpected(leased.error());
    auto lease = std::move(*leased);
    auto read = read_request(std::move(request));
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto op = admission_->resolve_queued_request(std::move(*read));
    auto resolved = co_await std::move(op);
    if (!resolved) co_return std::unexpected(QueueError(resolved.error()));
    auto target = admission_->current_target();
    if (!target) co_return std::unexpected(QueueError(target.error()));
    auto snap = co_await scheduler_.edit(std::move(id), std::move(*resolved), std::move(*target));
    lease.release();
    co_return snap;
}

std::optional<std::string> GenerationQueue::lost_take() const {
    std::lock_guard lock(*lost_mutex_);
    return *lost_take_;
}

boost::asio::awaitable<SidecarEventOutcome>
GenerationQueue::on_sidecar_event(SidecarEvent event) const {
    using namespace boost::asio::experimental::awaitable_operators;
    SidecarEventOutcome outcome;
    switch (event) {
    case SidecarEvent::Restarted: {
        std::lock_guard lock(*lost_mutex_);
        lost_take_->reset();
        co_return outcome;
    }
    case SidecarEvent::RestartedOnCpu: {
        std::optional<std::string> lost;
        {
            std::lock_guard lock(*lost_mutex_);
            lost = std::exchange(*lost_take_, std::nullopt);
        }
        if (!lost) co_return outcome;
        auto op = gpu_retry::retry_take_on_cpu(
            scheduler_, *lost, sleep_ ? sleep_ : types::Sleep(types::default_sleep));
        auto retried = co_await std::move(op);
        outcome.lost = std::move(retried.lost);
        outcome.copy = std::move(retried.copy);
        outcome.requeue_error = std::move(retried.requeue_error);
        co_return outcome;
    }
    case SidecarEvent::UnexpectedExit:
    case SidecarEvent::CircuitOpen:
        break;
    }
    if (!scheduler_.is_active()) co_return outcome;
    if (event == SidecarEvent::UnexpectedExit) {
        auto active = scheduler_.snapshot().active_id;
        std::lock_guard lock(*lost_mutex_);
        *lost_take_ = std::move(active);
    }
    auto pause = scheduler_.pause();
    auto abort =
        admission_->abort_active(std::string(kSidecarLostCode), std::string(kSidecarLostMessage));
    auto both = co_await (std::move(pause) && std::move(abort));
    auto& [paused, aborted] = both;
    if (!paused) outcome.pause_error = paused.error().display();
    if (!aborted) outcome.abort_error = aborted.error().message;
    co_return outcome;
}

} // namespace quarn_queue::service
