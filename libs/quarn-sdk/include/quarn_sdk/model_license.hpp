#pragma once
// Model licence notices: the content licence of each AI model a pack ships, which the user
// acknowledges before the pack is installed, and the key that matches an acknowledgement to a
// notice.
//
// The notice itself is the shared record of the processing contract.
#include "quarn_contract/model_license.hpp"

#include <string>
#include <string_view>

namespace quarn_sdk::model_license {

using quarn_contract::model_license::ModelCommercialUse;
using quarn_contract::model_license::ModelLicenseNotice;

// The acknowledgement key of (pack id, model, revision): the compact JSON text of the array of
// the three texts, e.g. ["vx.quarn.engine.acestep","base","r1"]. Two notices of a pack need one
// acknowledgement exactly when their keys are equal.
std::string model_license_key(std::string_view plugin_id, std::string_view model,
                              std::string_view revision);

} // namespace quarn_sdk::model_license
