#pragma once
// What the Core trusts for its plug-in catalog and the packs the catalog lists.
#include <optional>
#include <string>

namespace quarn_trust::catalog {

// The key the catalog's signature must verify under (none: the built-in catalog key) and the
// certificate roots of the catalog and pack downloads (empty: the system bundle). The desktop
// program always uses the defaults; only a test build of the Core that serves its own catalog on
// this machine sets them.
struct CatalogTrust {
    std::optional<std::string> key; // PEM
    std::string ca_pem;
};

} // namespace quarn_trust::catalog
