#pragma once
// Who owns the GPU, the lease that says since when, and the error of the coordinator.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_sidecar::coordinator {

// A failure of a dependency (the generation queue's hold, the engine stop or start), by its
// display text.
struct DepError {
    std::string message;
    const std::string& display() const noexcept { return message; }
    bool operator==(const DepError&) const = default;
};

namespace owner {

enum class OwnerKind : std::uint8_t { Training, Processor, Engine, Derive, LocalModel };

struct GpuOwner {
    OwnerKind kind = OwnerKind::Training;
    std::string id; // empty for a training

    static GpuOwner training() { return {OwnerKind::Training, {}}; }
    static GpuOwner processor(std::string label) {
        return {OwnerKind::Processor, std::move(label)};
    }
    static GpuOwner engine(std::string id) { return {OwnerKind::Engine, std::move(id)}; }
    static GpuOwner derive(std::string id) { return {OwnerKind::Derive, std::move(id)}; }
    static GpuOwner local_model(std::string label) {
        return {OwnerKind::LocalModel, std::move(label)};
    }

    // The phrase of messages: "a training", "the {id} processor", "the {id} engine", "a derived
    // take on {id}", "the local model {id}".
    std::string label() const;
    // "training", "processor", "engine", "derive", "llm".
    std::string_view kind_name() const;

    bool operator==(const GpuOwner&) const = default;
};

struct GpuLease {
    GpuOwner owner;
    std::int64_t owner_since = 0;
    bool operator==(const GpuLease&) const = default;
};

} // namespace owner

class ResourceError {
public:
    static ResourceError refusal(std::string sentence) {
        return ResourceError(std::nullopt, std::move(sentence), std::nullopt);
    }
    static ResourceError from_dep(DepError error) {
        std::string message = error.message;
        return ResourceError(std::nullopt, std::move(message), std::move(error));
    }
    static ResourceError busy(owner::GpuLease lease, std::string message) {
        return ResourceError(std::move(lease), std::move(message), std::nullopt);
    }

    const std::string& display() const noexcept { return message_; }
    // The lease that blocked a busy refusal.
    const std::optional<owner::GpuLease>& lease() const noexcept { return lease_; }
    // The dependency's error behind a dependency failure.
    const std::optional<DepError>& source() const noexcept { return source_; }

private:
    ResourceError(std::optional<owner::GpuLease> lease, std::string message,
                  std::optional<DepError> source)
        : lease_(std::move(lease)), message_(std::move(message)), source_(std::move(source)) {}

    std::optional<owner::GpuLease> lease_;
    std::string message_;
    std::optional<DepError> source_;
};

namespace owner {

// "The GPU is busy with {label}. It is free again in a moment.", carrying the lease.
ResourceError gpu_busy(const GpuLease& lease);

} // namespace owner

} // namespace quarn_sidecar::coordinator
