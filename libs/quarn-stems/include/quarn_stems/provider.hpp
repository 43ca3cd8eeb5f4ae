#pragma once
// The facts of a ready stem provider that a job and the set it promotes record.
#include <string>

namespace quarn_stems::promote {

struct PromoteProvider {
    std::string id;
    std::string name;
    std::string version;
    std::string model;
    bool operator==(const PromoteProvider&) const = default;
};

} // namespace quarn_stems::promote
