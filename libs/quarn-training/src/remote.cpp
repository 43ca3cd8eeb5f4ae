// The trainings service over HTTP, and the name reservation on top of any TrainingsService.
#include "quarn_training/remote.hpp"

#include "quarn_contract/jsstr/parse.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/jsstr/value.hpp"
#include "quarn_training/util.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace quarn_training::remote {
namespace {

namespace http = quarn_storage::http;
using quarn_contract::training::TrainingCategory;

constexpr std::string_view kTimedOut = "the trainings service timed out";
constexpr std::string_view kInvalidReservation =
    "the trainings service returned an invalid reservation";

// The member when it is present and not null.
const quarn_json::Value* nullish(const quarn_json::Object& o, std::string_view key) {
    return util::nullish(o.if_contains(key));
}

std::string text_or_empty(const quarn_json::Object& o, std::string_view key) {
    const quarn_json::Value* v = nullish(o, key);
    return v == nullptr ? std::string() : quarn_contract::jsstr::js_string(*v);
}

bool is_ok(const quarn_json::Object& o) {
    const quarn_json::Value* v = o.if_contains("ok");
    return v != nullptr && v->is_bool() && v->get_bool();
}

quarn_json::Object object_of(std::string_view text) {
    // Parsed for its members only: repeated keys keep the last, as the service's own readers do.
    boost::system::error_code ec;
    quarn_json::Value parsed = boost::json::parse(text, ec);
    if (ec || !parsed.is_object()) return {};
    return std::move(parsed.as_object());
}

std::string_view category_text(TrainingCategory c) {
    return c == TrainingCategory::Groove ? "groove" : "texture";
}

// The reservation's "version": 1 when absent or null; otherwise finite, not negative and whole.
std::optional<std::uint64_t> version_of(const quarn_json::Object& o) {
    const quarn_json::Value* v = nullish(o, "version");
    if (v == nullptr) return 1;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64()) {
        if (v->get_int64() < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v->get_int64());
    }
    const double d = quarn_contract::jsstr::js_number_from_value(*v);
    if (!std::isfinite(d) || d < 0 || std::trunc(d) != d) return std::nullopt;
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

} // namespace

ServiceRequest ServiceRequest::post_json(quarn_json::Value value) {
    ServiceRequest r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = RequestBody{RequestBody::Json{std::move(value)}};
    r.method = Method::Post;
    return r;
}

bool is_training_id(std::string_view text) {
    if (text.size() != 19 || !text.starts_with("tr-")) return false;
    for (char c : text.substr(3)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

boost::asio::awaitable<TrainingResult<ReserveOutcome>>
reserve_training_name(TrainingsService& service, std::string name,
                      std::vector<TrainingCategory> categories, std::string install_id,
                      std::string app_version) {
    quarn_json::Array cats;
    for (TrainingCategory c : categories)
        cats.emplace_back(boost::json::string_view(category_text(c)));
    quarn_json::Object body;
    body["name"] = name;
    body["categories"] = std::move(cats);
    body["installId"] = install_id;
    body["appVersion"] = app_version;
    body["schemaVersion"] = 1;
    // Named first: g++ 12 destroys temporaries inside a co_await operand twice.
    auto asking = service.request("reserve.php", ServiceRequest::post_json(std::move(body)));
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const quarn_json::Object& o = answer->json;
    if (is_ok(o)) {
        Reservation r;
        r.training_id = text_or_empty(o, "trainingId");
        std::string token = text_or_empty(o, "claimToken");
        const auto version = version_of(o);
        if (!is_training_id(r.training_id) || quarn_contract::jsstr::utf16_len(token) != 48 ||
            !version) {
            co_return std::unexpected(TrainingError::msg(std::string(kInvalidReservation)));
        }
        r.claim_token = store_keys::ClaimToken(std::move(token));
        r.version = *version;
        co_return ReserveOutcome(Reserved{std::move(r)});
    }
    std::string message = nullish(o, "error") != nullptr
                              ? text_or_empty(o, "error")
                              : fmt::format("reservation failed (HTTP {})", answer->status);
    if (answer->status == 409) co_return ReserveOutcome(Taken{std::move(message)});
    co_return std::unexpected(TrainingError::msg(std::move(message)));
}

HttpTrainingsService::HttpTrainingsService(std::shared_ptr<http::HttpTransport> transport,
                                           quarn_storage::endpoints::Endpoints endpoints,
                                           ServiceLimits limits)
    : transport_(std::move(transport)), endpoints_(std::move(endpoints)), limits_(limits) {}

boost::asio::awaitable<TrainingResult<ServiceResponse>>
HttpTrainingsService::request(std::string path, ServiceRequest request) {
    auto base =
        endpoints_.require_service_endpoint(quarn_storage::endpoints::ServiceKind::Trainings);
    if (!base) co_return std::unexpected(TrainingError::msg(std::string(base.error().display())));

    http::HttpRequest out;
    out.method = request.method == Method::Post ? http::HttpMethod::Post : http::HttpMethod::Get;
    out.url = *base + "/" + path;
    out.headers = std::move(request.headers);

    http::HttpPolicy policy;
    policy.name = "trainings-service";
    policy.max_bytes = limits_.reply_cap;
    policy.follow_redirects = false;
    policy.timeout = http::HttpTimeout::total(limits_.whole);
    policy.idle_timeout = limits_.whole;
    policy.deadline = limits_.whole;
    if (request.body) {
        if (auto* json = std::get_if<RequestBody::Json>(&request.body->value)) {
            out.body = boost::json::serialize(json->value);
        } else {
            auto& bytes = std::get<RequestBody::Bytes>(request.body->value);
            // A part: its own deadline, scaled to its size, and a floor on its speed.
            const auto deadline = limits_.part_deadline(bytes.bytes.size());
            policy.name = "trainings-upload";
            policy.timeout = http::HttpTimeout::head(deadline);
            policy.idle_timeout = deadline;
            policy.deadline = deadline;
            out.low_speed = http::HttpRequest::LowSpeed{
                .bytes_per_second = limits_.low_speed_bytes_per_second,
                .seconds = static_cast<std::uint32_t>(limits_.low_speed_window.count())};
            out.body = std::move(bytes.bytes);
        }
    }

    auto sending = http::send(*transport_, std::move(policy), std::move(out));
    auto reply = co_await std::move(sending);
    if (!reply) {
        if (reply.error().is_timeout())
            co_return std::unexpected(TrainingError::msg(std::string(kTimedOut)));
        co_return std::unexpected(TrainingError::msg(reply.error().display()));
    }
    co_return ServiceResponse{object_of(reply->text()), reply->status};
}

} // namespace quarn_training::remote
