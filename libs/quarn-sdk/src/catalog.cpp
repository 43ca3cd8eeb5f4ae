#include "quarn_sdk/catalog.hpp"

namespace quarn_sdk::catalog {

quarn_json::Value catalog_to_value(const Catalog& catalog) {
    return quarn_json::to_value(catalog);
}

} // namespace quarn_sdk::catalog
