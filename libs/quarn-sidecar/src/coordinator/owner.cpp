#include "quarn_sidecar/coordinator/owner.hpp"

namespace quarn_sidecar::coordinator::owner {

std::string GpuOwner::label() const {
    switch (kind) {
    case OwnerKind::Training:
        return "a training";
    case OwnerKind::Processor:
        return "the " + id + " processor";
    case OwnerKind::Engine:
        return "the " + id + " engine";
    case OwnerKind::Derive:
        return "a derived take on " + id;
    case OwnerKind::LocalModel:
        return "the local model " + id;
    }
    return {};
}

std::string_view GpuOwner::kind_name() const {
    switch (kind) {
    case OwnerKind::Training:
        return "training";
    case OwnerKind::Processor:
        return "processor";
    case OwnerKind::Engine:
        return "engine";
    case OwnerKind::Derive:
        return "derive";
    case OwnerKind::LocalModel:
        return "llm";
    }
    return {};
}

ResourceError gpu_busy(const GpuLease& lease) {
    return ResourceError::busy(lease, "The GPU is busy with " + lease.owner.label() +
                                          ". It is free again in a moment.");
}

} // namespace quarn_sidecar::coordinator::owner
