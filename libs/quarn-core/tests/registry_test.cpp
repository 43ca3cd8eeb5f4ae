#include "quarn_core/crash.hpp"
#include "quarn_core/registry.hpp"

#include "quarn_core_test/support.hpp"

#include "quarn_async/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core::registry::registry_test {
namespace {

namespace asio = boost::asio;
using test::Runtime;

ChannelHandler answer(Value v) {
    return [v](CallContext, Args) -> asio::awaitable<HandlerResult> { co_return v; };
}

DispatchOutcome call(Runtime& rt, Registry& r, std::string channel, Args args = {}) {
    return rt.run([&]() {
        CallContext ctx;
        ctx.channel = channel;
        return r.dispatch(std::move(ctx), std::move(args));
    });
}

TEST(ChannelNames, RuleTable) {
    const std::string max(128, 'a');
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {max, true},
        {max + "a", false},
        {"", false},
        {"queue:enqueue", true},
        {"pair:revoke-all", true},
        {"a.b_c-d:e", true},
        {"noColon", true},
        {"has space", false},
        {"has/slash", false},
        {"caf\xC3\xA9", false},
        {"tab\t", false},
        {std::string("nul\0x", 5), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_channel_name(c.name), c.valid) << c.name;
        Registry r;
        auto done = r.register_handler(c.name, answer(Value(1)));
        EXPECT_EQ(done.has_value(), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(done.error().display(), "channel name is invalid");
        }
    }
}

TEST(Registry, DuplicateKeepsTheFirstHandler) {
    Runtime rt;
    Registry r;
    ASSERT_TRUE(r.register_handler("x:y", answer(Value("first"))));
    auto second = r.register_handler("x:y", answer(Value("second")));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "Attempted to register a second handler for 'x:y'");
    auto out = call(rt, r, "x:y");
    ASSERT_TRUE(std::holds_alternative<Value>(out));
    EXPECT_EQ(std::get<Value>(out), Value("first"));
}

TEST(Registry, NamesDifferingInCaseAreDifferentChannels) {
    Runtime rt;
    Registry r;
    ASSERT_TRUE(r.register_handler("a:b", answer(Value(1))));
    ASSERT_TRUE(r.register_handler("A:b", answer(Value(2))));
    EXPECT_EQ(std::get<Value>(call(rt, r, "a:b")), Value(1));
    EXPECT_EQ(std::get<Value>(call(rt, r, "A:b")), Value(2));
}

TEST(Registry, UnregisterAnswersWhetherSomethingWasRemoved) {
    Runtime rt;
    Registry r;
    EXPECT_FALSE(r.unregister("never"));
    ASSERT_TRUE(r.register_handler("a:b", answer(Value(1))));
    EXPECT_TRUE(r.unregister("a:b"));
    EXPECT_FALSE(r.unregister("a:b"));
    EXPECT_TRUE(std::holds_alternative<UnknownChannel>(call(rt, r, "a:b")));
}

TEST(Registry, EmptyRegistryAnswersUnknownWithoutLogging) {
    Runtime rt;
    test::LogCapture log;
    Registry r;
    for (const char* name : {"queue:snapshot", "x", "bad name"})
        EXPECT_TRUE(std::holds_alternative<UnknownChannel>(call(rt, r, name)));
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(unknown_channel_text("q:s"), "No handler registered for 'q:s'");
}

TEST(Registry, HandlerErrorPassesThroughUnchanged) {
    Runtime rt;
    Registry r;
    ASSERT_TRUE(r.register_handler("a:b", [](CallContext, Args) -> asio::awaitable<HandlerResult> {
        co_return std::unexpected(HandlerError("invalid_request: expected [approvalId]"));
    }));
    auto out = call(rt, r, "a:b");
    ASSERT_TRUE(std::holds_alternative<HandlerError>(out));
    EXPECT_EQ(std::get<HandlerError>(out).message, "invalid_request: expected [approvalId]");
}

TEST(Registry, HandlerSeesContextAndArguments) {
    Runtime rt;
    Registry r;
    ASSERT_TRUE(r.register_handler(
        "echo:it", [](CallContext ctx, Args args) -> asio::awaitable<HandlerResult> {
            quarn_json::Object o;
            o.emplace("channel", ctx.channel);
            o.emplace("device",
                      ctx.device ? Value(boost::json::string_view(*ctx.device)) : Value(nullptr));
            o.emplace("n", args.size());
            o.emplace("first", args.at(0));
            o.emplace("past", args.at(5));
            co_return Value(std::move(o));
        }));
    auto out = rt.run([&]() {
        CallContext ctx;
        ctx.channel = "echo:it";
        ctx.device = "dev-1";
        return r.dispatch(std::move(ctx), Args(std::vector<Value>{Value("a")}));
    });
    EXPECT_EQ(quarn_json::to_string(std::get<Value>(out)),
              R"({"channel":"echo:it","device":"dev-1","n":1,"first":"a","past":null})");
}

TEST(Registry, PanickingHandlerIsReportedOnceAndLeavesTheChannelUsable) {
    Runtime rt;
    test::LogCapture log;
    std::vector<std::string> panics;
    std::mutex panics_mutex;
    auto previous = crash::set_panic_handler([&](const crash::PanicInfo& info) {
        std::lock_guard lock(panics_mutex);
        panics.push_back(info.payload.value_or("<none>"));
    });
    Registry r;
    std::atomic<int> calls{0};
    ASSERT_TRUE(
        r.register_handler("x:boom", [&](CallContext, Args) -> asio::awaitable<HandlerResult> {
            if (calls.fetch_add(1) == 0) throw std::runtime_error("index out of range");
            co_return Value("fine");
        }));
    auto out = call(rt, r, "x:boom");
    ASSERT_TRUE(std::holds_alternative<HandlerError>(out));
    EXPECT_EQ(std::get<HandlerError>(out).message, "handler for 'x:boom' did not complete");
    auto errors = log.at(tracing::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "quarn_core::registry");
    EXPECT_TRUE(errors[0].message.starts_with("ipc handler did not complete: "));
    EXPECT_NE(errors[0].message.find("index out of range"), std::string::npos);
    EXPECT_EQ(errors[0].fields.at("channel"), "x:boom");
    {
        std::lock_guard lock(panics_mutex);
        ASSERT_EQ(panics.size(), 1u);
        EXPECT_EQ(panics[0], "index out of range");
    }
    EXPECT_EQ(std::get<Value>(call(rt, r, "x:boom")), Value("fine"));
    crash::set_panic_handler(previous);
}

TEST(Registry, HandlerThatThrowsBeforeItsOperationStartsIsAPanicToo) {
    Runtime rt;
    test::LogCapture log;
    auto previous = crash::set_panic_handler([](const crash::PanicInfo&) {});
    Registry r;
    ASSERT_TRUE(
        r.register_handler("x:eager", [](CallContext, Args) -> asio::awaitable<HandlerResult> {
            throw std::logic_error("eager");
        }));
    auto out = call(rt, r, "x:eager");
    EXPECT_EQ(std::get<HandlerError>(out).message, "handler for 'x:eager' did not complete");
    EXPECT_EQ(log.at(tracing::Level::Error).size(), 1u);
    crash::set_panic_handler(previous);
}

TEST(Registry, UnregisteringWhileACallRunsLetsThatCallFinish) {
    Runtime rt;
    Registry r;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(r.register_handler(
        "slow:one", [released, started](CallContext, Args) -> asio::awaitable<HandlerResult> {
            started->set_value();
            auto wait = [released] { released.wait(); };
            co_await quarn_async::run_blocking(std::move(wait));
            co_return Value("finished");
        }));
    auto outcome = std::async(std::launch::async, [&] { return call(rt, r, "slow:one"); });
    started->get_future().wait();
    EXPECT_TRUE(r.unregister("slow:one"));
    EXPECT_TRUE(std::holds_alternative<UnknownChannel>(call(rt, r, "slow:one")));
    release->set_value();
    auto out = outcome.get();
    ASSERT_TRUE(std::holds_alternative<Value>(out));
    EXPECT_EQ(std::get<Value>(out), Value("finished"));
}

TEST(Registry, CallerThatStopsWaitingDoesNotCancelTheHandler) {
    Runtime rt;
    Registry r;
    auto finished = std::make_shared<std::promise<std::string>>();
    ASSERT_TRUE(r.register_handler(
        "slow:two", [finished](CallContext, Args) -> asio::awaitable<HandlerResult> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
            co_await t.async_wait(asio::use_awaitable);
            finished->set_value("ran to the end");
            co_return Value(1);
        }));
    // The caller gives up after 1 ms through cancellation of its own operation.
    auto caller_done = std::make_shared<std::promise<bool>>();
    asio::co_spawn(
        rt.executor(),
        [&r]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            CallContext ctx;
            ctx.channel = "slow:two";
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await (r.dispatch(std::move(ctx), Args{}) || t.async_wait(asio::use_awaitable));
        },
        [caller_done](std::exception_ptr) { caller_done->set_value(true); });
    EXPECT_TRUE(caller_done->get_future().get());
    auto f = finished->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), "ran to the end");
}

TEST(Registry, ManyConcurrentCallsEachGetTheirOwnAnswer) {
    Runtime rt(4);
    Registry r;
    ASSERT_TRUE(
        r.register_handler("echo:n", [](CallContext, Args args) -> asio::awaitable<HandlerResult> {
            co_return args.at(0);
        }));
    std::vector<std::future<DispatchOutcome>> calls;
    for (int i = 0; i < 200; ++i) {
        calls.push_back(std::async(std::launch::async, [&, i] {
            return call(rt, r, "echo:n", Args(std::vector<Value>{Value(i)}));
        }));
    }
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(std::get<Value>(calls[i].get()), Value(i));
}

// Lookups from more threads than the table has slots each keep the handler: it goes when the
// last of them lets go after it is unregistered, not before, and not later.
TEST(Registry, HandlerGoesWithItsLastHolderFromAnyThread) {
    Registry r;
    auto state = std::make_shared<int>(7);
    std::weak_ptr<int> watch = state;
    ASSERT_TRUE(r.register_handler(
        "held:one",
        [state](CallContext, Args) -> asio::awaitable<HandlerResult> { co_return Value(*state); }));
    state.reset();
    constexpr int kThreads = 12;
    std::vector<std::shared_ptr<const ChannelHandler>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(
            [&r, &kept, i] { kept[static_cast<std::size_t>(i)] = r.handler("held:one"); });
    for (auto& t : threads)
        t.join();
    for (const auto& k : kept)
        ASSERT_NE(k, nullptr);
    EXPECT_TRUE(r.unregister("held:one"));
    EXPECT_EQ(r.handler("held:one"), nullptr);
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
        kept[i].reset();
        EXPECT_FALSE(watch.expired()) << "released with " << kept.size() - i - 1 << " holders left";
    }
    kept.back().reset();
    EXPECT_TRUE(watch.expired());

    // Unregistered with nothing holding it: it goes at once.
    auto second = std::make_shared<int>(8);
    std::weak_ptr<int> second_watch = second;
    ASSERT_TRUE(r.register_handler("held:two",
                                   [second](CallContext, Args) -> asio::awaitable<HandlerResult> {
                                       co_return Value(*second);
                                   }));
    second.reset();
    std::thread([&r] { EXPECT_NE(r.handler("held:two"), nullptr); }).join();
    EXPECT_FALSE(second_watch.expired());
    EXPECT_TRUE(r.unregister("held:two"));
    EXPECT_TRUE(second_watch.expired());
}

// Calls from many threads while other channels come and go: every call of the channel that
// stays is answered by it.
TEST(Registry, CallsFromManyThreadsWhileTheTableChanges) {
    Runtime rt(4);
    Registry r;
    ASSERT_TRUE(r.register_handler(
        "stay:echo",
        [](CallContext, Args args) -> asio::awaitable<HandlerResult> { co_return args.at(0); }));
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; !stop.load(); ++i) {
            const std::string name = "churn:" + std::to_string(i % 16);
            EXPECT_TRUE(r.register_handler(name, answer(Value(i))));
            EXPECT_TRUE(r.unregister(name));
        }
    });
    std::vector<std::future<bool>> callers;
    for (int t = 0; t < 12; ++t) {
        callers.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 100; ++i) {
                const auto out =
                    call(rt, r, "stay:echo", Args(std::vector<Value>{Value(t * 1000 + i)}));
                const auto* v = std::get_if<Value>(&out);
                if (v == nullptr || *v != Value(t * 1000 + i)) return false;
            }
            return true;
        }));
    }
    for (auto& c : callers)
        EXPECT_TRUE(c.get());
    stop = true;
    churn.join();
}

struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
    static constexpr std::string_view json_name = "Point";
    static constexpr auto json_fields() {
        return quarn_json::Fields{quarn_json::field("x", &Point::x),
                                  quarn_json::field("y", &Point::y)};
    }
};

TEST(Registry, TypedHandlersAnswerTheirRecordOrNull) {
    Runtime rt;
    Registry r;
    ASSERT_TRUE(r.register_serialize(
        "p:get", [](CallContext, Args) -> asio::awaitable<std::expected<Point, HandlerError>> {
            co_return Point{3, -4};
        }));
    ASSERT_TRUE(r.register_serialize(
        "p:none", [](CallContext, Args) -> asio::awaitable<std::expected<Empty, HandlerError>> {
            co_return Empty{};
        }));
    ASSERT_TRUE(r.register_serialize(
        "p:fail", [](CallContext, Args) -> asio::awaitable<std::expected<Point, HandlerError>> {
            co_return std::unexpected(HandlerError("not_found: no point"));
        }));
    EXPECT_EQ(quarn_json::to_string(std::get<Value>(call(rt, r, "p:get"))), R"({"x":3,"y":-4})");
    EXPECT_TRUE(std::get<Value>(call(rt, r, "p:none")).is_null());
    EXPECT_EQ(std::get<HandlerError>(call(rt, r, "p:fail")).message, "not_found: no point");
}

// A handler that answers with text is, to callers in the process, the value its text stands for;
// the server finds the text handler beside it, and neither is left once it is unregistered.
TEST(Registry, TextHandlersAnswerTheValueTheirTextStandsFor) {
    Runtime rt;
    Registry r;
    ASSERT_TRUE(r.register_text_handler(
        "t:rows", [](CallContext, Args args) -> asio::awaitable<TextResult> {
            co_return JsonText{R"([{"id":"a"},)" + quarn_json::to_string(args.at(0)) + "]", {}, {}};
        }));
    ASSERT_TRUE(
        r.register_text_handler("t:refused", [](CallContext, Args) -> asio::awaitable<TextResult> {
            co_return std::unexpected(HandlerError("refused"));
        }));
    EXPECT_FALSE(r.register_handler("t:rows", answer(Value(1))));
    EXPECT_FALSE(r.register_text_handler("t:rows", {}));
    ASSERT_TRUE(r.register_handler("t:plain", answer(Value(1))));

    auto rows = call(rt, r, "t:rows", Args(std::vector<Value>{Value(2.5)}));
    ASSERT_TRUE(std::holds_alternative<Value>(rows));
    EXPECT_EQ(quarn_json::to_string(std::get<Value>(rows)), R"([{"id":"a"},2.5])");
    EXPECT_EQ(std::get<HandlerError>(call(rt, r, "t:refused")), HandlerError("refused"));
    EXPECT_TRUE(r.find("t:rows").handler && r.find("t:rows").text);
    EXPECT_TRUE(r.find("t:plain").handler && !r.find("t:plain").text);
    EXPECT_FALSE(r.find("t:none").handler || r.find("t:none").text);
    EXPECT_TRUE(r.unregister("t:rows"));
    EXPECT_FALSE(r.find("t:rows").handler || r.find("t:rows").text);
    EXPECT_TRUE(std::holds_alternative<UnknownChannel>(call(rt, r, "t:rows")));
}

TEST(Args, StrictDecodingWithTheArgumentsName) {
    const Args empty;
    EXPECT_EQ(empty.arg<std::string>(0, "name").error().message, "name is invalid");
    const Args five(std::vector<Value>{Value(5)});
    EXPECT_EQ(five.arg<std::string>(0, "name").error().message, "name is invalid");
    const Args text(std::vector<Value>{Value("7")});
    EXPECT_EQ(text.arg<std::int64_t>(0, "count").error().message, "count is invalid");
    EXPECT_EQ(*text.arg<std::string>(0, "trackId"), "7");

    const Args one(std::vector<Value>{Value("t")});
    auto absent = one.opt<std::string>(1, "folderId");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    const Args with_null(std::vector<Value>{Value("t"), Value(nullptr)});
    EXPECT_FALSE(with_null.opt<std::string>(1, "folderId")->has_value());
    const Args with_number(std::vector<Value>{Value("t"), Value(3)});
    EXPECT_EQ(with_number.opt<std::string>(1, "folderId").error().message, "folderId is invalid");
    const Args with_text(std::vector<Value>{Value("t"), Value("f")});
    EXPECT_EQ(**with_text.opt<std::string>(1, "folderId"), "f");
}

TEST(HandlerError, FromAnyErrorWithADisplayText) {
    struct ServiceError {
        std::string display() const { return "write_failed: disk full"; }
    };
    EXPECT_EQ(HandlerError::from(ServiceError{}).message, "write_failed: disk full");
    EXPECT_EQ(HandlerError::from(std::string("plain")).message, "plain");
}

} // namespace
} // namespace quarn_core::registry::registry_test
