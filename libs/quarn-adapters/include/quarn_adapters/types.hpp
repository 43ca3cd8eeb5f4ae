#pragma once
// The adapter library document "library.json" under the adapters root.
#include "quarn_contract/adapters.hpp"

#include <cstdint>
#include <vector>

namespace quarn_adapters::types {

inline constexpr std::uint64_t kLibraryDocumentVersion = 1;

struct AdapterLibraryDocument {
    std::uint64_t version = kLibraryDocumentVersion;
    std::vector<quarn_contract::adapters::ImportedAdapterRecord> adapters;

    bool operator==(const AdapterLibraryDocument&) const = default;
    static constexpr std::string_view json_name = "AdapterLibraryDocument";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("version", &AdapterLibraryDocument::version),
                                  field("adapters", &AdapterLibraryDocument::adapters)};
    }
};

} // namespace quarn_adapters::types
