#pragma once
// The community library's trainings service: name reservation, part upload, commit and review
// status. Everything that speaks to it goes through `TrainingsService`; `HttpTrainingsService`
// is the one over the Core's outbound HTTP client.
//
//   auto answer = co_await service.request("status.php?id=" + id, ServiceRequest{});
//   if (!answer) ...answer.error().display();            // not exchanged at all
//   else if (answer->json["ok"] == true) ...             // every HTTP status is an answer
#include "quarn_contract/training.hpp"
#include "quarn_json/value.hpp"
#include "quarn_storage/endpoints.hpp"
#include "quarn_storage/http.hpp"
#include "quarn_training/error.hpp"
#include "quarn_training/store_keys.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_training::remote {

using error::TrainingError;
using error::TrainingResult;

enum class Method : std::uint8_t { Get, Post };

// A JSON body goes out as compact text, members in insertion order; a byte body unchanged.
struct RequestBody {
    struct Json {
        quarn_json::Value value;
    };
    struct Bytes {
        std::string bytes;
    };
    std::variant<Json, Bytes> value;
};

struct ServiceRequest {
    std::vector<std::pair<std::string, std::string>> headers; // sent in this order
    std::optional<RequestBody> body;
    Method method = Method::Get;

    // Content-Type application/json, the value as a JSON body, POST.
    static ServiceRequest post_json(quarn_json::Value value);
};

struct ServiceResponse {
    // The body when it is a JSON object; an empty object for any other body.
    quarn_json::Object json;
    std::uint16_t status = 0;
};

// The service as the training subsystem sees it. Shared between tasks; any number of requests
// may be in flight. Only a request that could not be exchanged at all is an error.
class TrainingsService {
public:
    virtual ~TrainingsService() = default;
    // `path` is relative to the service's base address.
    virtual boost::asio::awaitable<TrainingResult<ServiceResponse>>
    request(std::string path, ServiceRequest request) = 0;
};

// "tr-" and exactly 16 lower-case hexadecimal digits.
bool is_training_id(std::string_view text);

struct Reservation {
    std::string training_id;
    store_keys::ClaimToken claim_token; // 48 UTF-16 code units
    std::uint64_t version = 1;
};
struct Reserved {
    Reservation reservation;
};
// The name is not available; the message is the service's, or its fallback.
struct Taken {
    std::string message;
};
using ReserveOutcome = std::variant<Reserved, Taken>;

// POST "reserve.php" {name, categories, installId, appVersion, schemaVersion 1}.
boost::asio::awaitable<TrainingResult<ReserveOutcome>>
reserve_training_name(TrainingsService& service, std::string name,
                      std::vector<quarn_contract::training::TrainingCategory> categories,
                      std::string install_id, std::string app_version);

// Limits of the exchanges. Requests without a byte body (reservation, commit, status) must be
// over, reply included, within `whole`. A part upload instead gets a whole-part deadline
// scaled to its size by `part_pace`, must see its answer's head within that deadline, and ends
// as timed out once it moves fewer than `low_speed_bytes_per_second` over `low_speed_window`,
// which also bounds the wait for the answer once the part is sent; so a slow uplink still
// uploads and a stalled one cannot hold the job.
struct ServiceLimits {
    std::chrono::milliseconds whole{15'000};
    quarn_storage::http::ExchangePace part_pace{.floor = std::chrono::seconds(60),
                                                .bytes_per_second = 16 * 1024,
                                                .cap = std::chrono::minutes(15)};
    std::uint64_t low_speed_bytes_per_second = 1024;
    std::chrono::seconds low_speed_window{60};
    // No answer of this service is anywhere near this size.
    std::uint64_t reply_cap = 1024 * 1024;

    // The whole-part deadline of a part of `bytes` bytes.
    std::chrono::milliseconds part_deadline(std::uint64_t bytes) const {
        return part_pace.deadline_for(bytes);
    }
};

// The service over the outbound HTTP client. The base address is looked up on every request
// (official builds: the built-in one; others: QUARN_TRAININGS_BASE); with none, every request
// fails with "Community uploads are not available in this build." and nothing is sent.
class HttpTrainingsService final : public TrainingsService {
public:
    HttpTrainingsService(std::shared_ptr<quarn_storage::http::HttpTransport> transport,
                         quarn_storage::endpoints::Endpoints endpoints, ServiceLimits limits = {});

    boost::asio::awaitable<TrainingResult<ServiceResponse>>
    request(std::string path, ServiceRequest request) override;

private:
    std::shared_ptr<quarn_storage::http::HttpTransport> transport_;
    quarn_storage::endpoints::Endpoints endpoints_;
    ServiceLimits limits_;
};

} // namespace quarn_training::remote
