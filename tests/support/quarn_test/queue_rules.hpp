#pragma once
// The queue's recipe rules for tests and benches whose takes' requests are their own: nothing is
// refused but an empty blueprint (and, when asked, a request that is not a JSON object), no take
// is a comparison control.
#include "quarn_engine_api/provider.hpp"

namespace quarn_test {

class OpenQueueRules final : public quarn_engine_api::provider::QueueRecipeRules {
public:
    explicit OpenQueueRules(bool objects_only = false) : objects_only_(objects_only) {}

    std::optional<std::string> canonical_request_error(const quarn_json::Value& r) const override {
        if (objects_only_ && !r.is_object()) return std::string("request is not an object");
        return std::nullopt;
    }
    bool valid_blueprint(std::string_view b) const override { return !b.empty(); }
    bool is_comparison_control(const quarn_contract::engine::GenerateRequest&) const override {
        return false;
    }
    std::optional<std::string>
    comparison_recipe_error(const quarn_contract::engine::GenerateRequest&,
                            const quarn_contract::engine::GenerateRequest&) const override {
        return std::nullopt;
    }

private:
    bool objects_only_;
};

} // namespace quarn_test
