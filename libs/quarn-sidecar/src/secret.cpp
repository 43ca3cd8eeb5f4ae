#include "quarn_sidecar/secret.hpp"

#include "quarn_storage/ids.hpp"

namespace quarn_sidecar::secret {

std::string session_secret() {
    // The random source stops the process rather than hand out a secret that is not secret.
    return quarn_storage::ids::random_hex(24);
}

} // namespace quarn_sidecar::secret
