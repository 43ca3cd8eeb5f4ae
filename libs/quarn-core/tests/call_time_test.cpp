#include "quarn_core/call_time.hpp"

#include "quarn_core_test/support.hpp"

#include <gtest/gtest.h>

namespace quarn_core::call_time::call_time_test {
namespace {

using registry::Args;

struct Ledger : ApprovalsLedger {
    std::map<std::string, std::string> state{{"ap-1", "pending"}, {"ap-used", "used"}};
    Value pending() override {
        quarn_json::Array a;
        for (auto& [id, s] : state)
            if (s == "pending") a.push_back(Value(boost::json::string_view(id)));
        return Value(std::move(a));
    }
    std::expected<void, std::string> deny(const std::string& id) override {
        auto it = state.find(id);
        if (it == state.end())
            return std::unexpected(
                std::string("unknown_approval: no such approval, or it expired"));
        if (it->second == "used")
            return std::unexpected(std::string("already_used: an approval is single use"));
        if (it->second == "denied")
            return std::unexpected(std::string("already_denied: this request was already denied"));
        it->second = "denied";
        return {};
    }
};

struct Queue : InstallQueue {
    std::vector<std::string> cancelled;
    Value snapshot() override { return Value("snapshot"); }
    Value cancel_install(const std::string& pack) override {
        cancelled.push_back(pack);
        return Value(nullptr);
    }
};

struct Diag : Feedback {
    std::vector<Value> set;
    std::optional<std::string> refusal;
    std::expected<void, std::string> set_level(const Value& v) override {
        set.push_back(v);
        if (refusal) return std::unexpected(*refusal);
        return {};
    }
    Value get_level() override { return Value("errors"); }
    std::optional<std::string> last_diag_ref() override { return std::string("diag-abcdef"); }
};

registry::HandlerResult run(test::Runtime& rt, const registry::ChannelHandler& h, Args args) {
    return rt.run([&]() { return h(registry::CallContext{}, args); });
}

Args args(std::vector<Value> v) {
    return Args(std::move(v));
}

TEST(CallTime, ApprovalsDenyTable) {
    test::Runtime rt;
    auto ledger = std::make_shared<Ledger>();
    auto deny = approvals_deny(ledger);
    struct Case {
        Args args;
        std::string outcome;
    } cases[] = {
        {Args{}, "invalid_request: expected [approvalId]"},
        {args({Value(nullptr)}), "invalid_request: expected [approvalId]"},
        {args({Value(7)}), "invalid_request: expected [approvalId]"},
        {args({Value("")}), "invalid_request: expected [approvalId]"},
        {args({Value("ap-1")}), R"({"approvalId":"ap-1","denied":true})"},
        {args({Value("ap-1")}), "already_denied: this request was already denied"},
        {args({Value("ap-used")}), "already_used: an approval is single use"},
        {args({Value("ap-none"), Value("ignored")}),
         "unknown_approval: no such approval, or it expired"},
    };
    for (const auto& c : cases) {
        auto r = run(rt, deny, c.args);
        EXPECT_EQ(r ? quarn_json::to_string(*r) : r.error().message, c.outcome);
    }
    EXPECT_EQ(quarn_json::to_string(*run(rt, approvals_pending(ledger), Args{})), "[]");
}

TEST(CallTime, ArgumentReadingOfTheOtherChannels) {
    test::Runtime rt;
    auto queue = std::make_shared<Queue>();
    // An id that is not a text is refused, not cancelled as "null" or "1.5".
    for (const auto& a : {Args{}, args({Value(nullptr)}), args({Value(1.5)})})
        EXPECT_EQ(run(rt, plugins_cancel_install(queue), a).error().message, "id is invalid");
    run(rt, plugins_cancel_install(queue), args({Value("vx.quarn.engine.acestep")}));
    EXPECT_EQ(queue->cancelled, (std::vector<std::string>{"vx.quarn.engine.acestep"}));
    EXPECT_EQ(*run(rt, plugins_install_queue(queue), Args{}), Value("snapshot"));

    std::vector<bool> flags;
    auto index = styles_index([&](bool refresh) -> boost::asio::awaitable<registry::HandlerResult> {
        flags.push_back(refresh);
        co_return Value(refresh);
    });
    for (auto a : {args({Value(true)}), args({Value("true")}), args({Value(1)}), Args{},
                   args({Value(false)})})
        run(rt, index, a);
    EXPECT_EQ(flags, (std::vector<bool>{true, false, false, false, false}));

    auto diag = std::make_shared<Diag>();
    // Any text is handed on (one that names no level is off); anything else is refused.
    EXPECT_TRUE(run(rt, diag_set_level(diag), args({Value("loud")}))->is_null());
    EXPECT_EQ(run(rt, diag_set_level(diag), Args{}).error().message, "level is invalid");
    EXPECT_EQ(run(rt, diag_set_level(diag), args({Value(3)})).error().message, "level is invalid");
    ASSERT_EQ(diag->set.size(), 1u);
    EXPECT_EQ(diag->set[0], Value("loud"));
    diag->refusal = "could not save the diagnostics level: No space left on device";
    EXPECT_EQ(run(rt, diag_set_level(diag), args({Value("off")})).error().message,
              "could not save the diagnostics level: No space left on device");
    EXPECT_EQ(*run(rt, diag_get_level(diag), Args{}), Value("errors"));
    EXPECT_EQ(*run(rt, feedback_last_diag_ref(diag), Args{}), Value("diag-abcdef"));

    EXPECT_EQ(run(rt, update_get_settings(nullptr), Args{}).error().message,
              "update settings are not ported: this shell has no updater");
    EXPECT_EQ(*run(rt, app_get_info([] { return Value("info"); }), Args{}), Value("info"));
}

} // namespace
} // namespace quarn_core::call_time::call_time_test
