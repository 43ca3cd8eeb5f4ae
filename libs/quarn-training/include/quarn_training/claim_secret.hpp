#pragma once
// The claim token of a community training lives in the secret store, one entry per training,
// and never in "jobs.json". The service keeps it when the training starts, the upload flow
// reads it for each part and the commit, and deleting the job forgets it. Store calls run off
// the run time's workers, each under the store's call deadline.
#include "quarn_storage/secrets.hpp"
#include "quarn_training/error.hpp"
#include "quarn_training/store_keys.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_training::claim_secret {

using error::TrainingResult;
using SharedSecrets = std::shared_ptr<const quarn_storage::secrets::SecretStore>;

// "training." + the training id + ".claim". Training ids ("tr-" and 16 hexadecimal digits)
// always make a valid entry name.
std::string entry_name(std::string_view training_id);

// Stores (or replaces) the token. Failures read "the claim token could not be kept: " and the
// store's text.
boost::asio::awaitable<TrainingResult<void>> keep(SharedSecrets secrets, std::string training_id,
                                                  store_keys::ClaimToken token);

// The stored token; none when the training has no entry. Failures read "the claim token could
// not be read: " and the store's text.
boost::asio::awaitable<TrainingResult<std::optional<store_keys::ClaimToken>>>
load(SharedSecrets secrets, std::string training_id);

// Removes the entry; an absent one is no failure. Failures read "the claim token could not be
// removed: " and the store's text.
boost::asio::awaitable<TrainingResult<void>> forget(SharedSecrets secrets, std::string training_id);

} // namespace quarn_training::claim_secret
