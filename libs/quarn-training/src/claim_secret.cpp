// Claim tokens in the secret store. The token itself never reaches an error text or a log.
// Awaited calls are named first: g++ 12 destroys temporaries inside a co_await operand twice.
#include "quarn_training/claim_secret.hpp"

namespace quarn_training::claim_secret {
namespace {

using error::TrainingError;
using quarn_storage::secrets::SecretError;

TrainingError failure(std::string_view what, const SecretError& e) {
    return TrainingError::msg(std::string(what) + e.display());
}

} // namespace

std::string entry_name(std::string_view training_id) {
    return "training." + std::string(training_id) + ".claim";
}

boost::asio::awaitable<TrainingResult<void>> keep(SharedSecrets secrets, std::string training_id,
                                                  store_keys::ClaimToken token) {
    auto op = [secrets, name = entry_name(training_id), value = std::string(token.reveal())] {
        return secrets->set(name, value);
    };
    auto call = quarn_storage::secrets::off_thread(std::move(op));
    auto done = co_await std::move(call);
    if (!done)
        co_return std::unexpected(failure("the claim token could not be kept: ", done.error()));
    co_return TrainingResult<void>{};
}

boost::asio::awaitable<TrainingResult<std::optional<store_keys::ClaimToken>>>
load(SharedSecrets secrets, std::string training_id) {
    auto op = [secrets, name = entry_name(training_id)] { return secrets->get(name); };
    auto call = quarn_storage::secrets::off_thread(std::move(op));
    auto got = co_await std::move(call);
    if (!got)
        co_return std::unexpected(failure("the claim token could not be read: ", got.error()));
    if (!*got || (*got)->empty()) co_return std::optional<store_keys::ClaimToken>();
    co_return std::optional<store_keys::ClaimToken>(store_keys::ClaimToken(std::move(**got)));
}

boost::asio::awaitable<TrainingResult<void>> forget(SharedSecrets secrets,
                                                    std::string training_id) {
    auto op = [secrets, name = entry_name(training_id)] { return secrets->remove(name); };
    auto call = quarn_storage::secrets::off_thread(std::move(op));
    auto done = co_await std::move(call);
    if (!done)
        co_return std::unexpected(failure("the claim token could not be removed: ", done.error()));
    co_return TrainingResult<void>{};
}

} // namespace quarn_training::claim_secret
