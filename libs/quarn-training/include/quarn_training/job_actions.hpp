#pragma once
// What the training channels do with the jobs beyond reading their arguments and answering: a
// training name reserved (private against the jobs and the styles, community through the
// trainings service), a job started from a picked folder and a reservation, and a job deleted
// with its claim token and its work folder. Errors are the user's texts.
#include "quarn_training/error.hpp"
#include "quarn_training/service.hpp"

#include "quarn_contract/training.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_training::job_actions {

inline constexpr std::string_view kSelectionExpired =
    "Pick the song folder again — the selection expired.";
inline constexpr std::string_view kClaimExpired =
    "Reserve the training name again — the claim expired.";
inline constexpr std::string_view kAcknowledgements =
    "The training acknowledgements are required before anything runs.";
inline constexpr std::string_view kPreflightFailing =
    "The hardware preflight is failing; fix its rows first.";

using error::TrainingResult;
using quarn_contract::training::TrainingCategory;
using quarn_contract::training::TrainingJobView;
using quarn_contract::training::TrainingReserveResult;
using quarn_contract::training::TrainingStartInput;
using Service = std::shared_ptr<service::TrainingService>;

// Checks `name` where the training would be offered (`categories` only matter to the community)
// and reserves an available one for the start.
boost::asio::awaitable<TrainingResult<TrainingReserveResult>>
reserve_name(Service service, std::string name, std::vector<TrainingCategory> categories);

// Starts a training from the picked folder and the reservation the input names, once the
// acknowledgements are given and the preflight passes: the job record with its stage plan, its
// consent times and its work folder below the scratch root. A community training's claim token
// is kept in the secret store before the job exists, never in "jobs.json". The folder selection
// and the reservation are used up by a start that succeeds and kept by one that is refused.
boost::asio::awaitable<TrainingResult<TrainingJobView>> start(Service service,
                                                              TrainingStartInput input);

// Deletes a job that is not running: the jobs document is saved without it first, then its claim
// token is forgotten and its work folder removed, the folder only when `work_folder_within` finds
// it below the scratch root. An unknown id changes nothing.
boost::asio::awaitable<TrainingResult<void>> delete_job(Service service, std::string id);

// True when `folder` lies strictly below `root`, checked component by component on the
// lexically normal paths, and no component from `root` down to `folder` is a link (none is
// followed). Absent folders are not below anything.
bool work_folder_within(const std::filesystem::path& root, const std::filesystem::path& folder);

} // namespace quarn_training::job_actions
