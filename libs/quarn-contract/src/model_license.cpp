#include "quarn_contract/model_license.hpp"

namespace quarn_contract::model_license {

std::string display(const ModelLicenseNotice& notice) {
    return notice.model + " (" + notice.spdx + ")";
}

} // namespace quarn_contract::model_license
