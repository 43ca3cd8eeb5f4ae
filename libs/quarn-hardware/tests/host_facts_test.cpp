// The report holder: one probe per holder whatever the number of callers, a dropped prober
// hands over to the next caller, and the warm-up starts the probe without waiting.
#include "quarn_hardware/host_facts.hpp"

#include "fakes.hpp"

#include "quarn_test/support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>

namespace host_facts_test {

namespace {

using namespace quarn_hardware;
using fakes::FakeHost;
using fakes::FakeRunner;
using fakes::kNvidiaGpus;
using host_facts::HostFacts;
using ReportPtr = std::shared_ptr<const probe::HardwareReport>;

std::shared_ptr<FakeRunner> one_card_runner() {
    auto runner = std::make_shared<FakeRunner>();
    runner->answer("nvidia-smi", kNvidiaGpus, "NVIDIA GeForce RTX 3060, 12288\n");
    return runner;
}

TEST(HostFacts, ConcurrentAndLaterCallersShareOneProbe) {
    auto runner = one_card_runner();
    auto facts = std::make_shared<HostFacts>(std::make_shared<FakeHost>(), runner);
    EXPECT_EQ(facts->probed_report(), nullptr);
    using namespace boost::asio::experimental::awaitable_operators;
    auto both =
        quarn_test::run_awaitable([](std::shared_ptr<HostFacts> f)
                                      -> boost::asio::awaitable<std::pair<ReportPtr, ReportPtr>> {
            auto a = f->host_facts();
            auto b = f->host_facts();
            auto [x, y] = co_await (std::move(a) && std::move(b));
            co_return std::pair{x, y};
        }(facts));
    ASSERT_TRUE(both.first);
    EXPECT_EQ(both.first, both.second) << "the very same report";
    ASSERT_EQ(both.first->gpus.size(), 1u);
    EXPECT_EQ(both.first->gpus[0].memory_mb, 12288u);
    const auto again = quarn_test::run_awaitable(facts->host_facts());
    EXPECT_EQ(again, both.first);
    EXPECT_EQ(facts->probed_report(), both.first);
    EXPECT_EQ(runner->asked().size(), 1u) << "nvidia-smi ran once";
    EXPECT_EQ(facts->probes(), 1);
}

// The first run never answers until it is cancelled; later runs answer at once.
class StallFirstRunner final : public host::Runner {
public:
    boost::asio::awaitable<std::optional<std::string>>
    run(std::string program, std::vector<std::string>) const override {
        if (calls_++ == 0) {
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                            std::chrono::hours(1));
            co_await never.async_wait(boost::asio::use_awaitable);
        }
        if (program == "nvidia-smi") co_return std::string("Tesla T4, 15360\n");
        co_return std::nullopt;
    }
    int calls() const { return calls_.load(); }

private:
    mutable std::atomic<int> calls_{0};
};

TEST(HostFacts, ADroppedProberHandsOverToTheNextCaller) {
    auto runner = std::make_shared<StallFirstRunner>();
    auto facts = std::make_shared<HostFacts>(std::make_shared<FakeHost>(), runner);
    using namespace boost::asio::experimental::awaitable_operators;
    const bool gave_up =
        quarn_test::run_awaitable([](std::shared_ptr<HostFacts> f) -> boost::asio::awaitable<bool> {
            auto probe = f->host_facts();
            auto other = []() -> boost::asio::awaitable<bool> {
                co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                           boost::asio::use_awaitable);
                co_return true;
            };
            auto quick = other();
            auto first = co_await (std::move(probe) || std::move(quick));
            co_return first.index() == 1;
        }(facts));
    EXPECT_TRUE(gave_up);
    EXPECT_EQ(facts->probed_report(), nullptr) << "an abandoned probe stores nothing";
    const auto report = quarn_test::run_awaitable(facts->host_facts());
    ASSERT_TRUE(report);
    ASSERT_EQ(report->gpus.size(), 1u);
    EXPECT_EQ(report->gpus[0].name, "Tesla T4");
    EXPECT_EQ(runner->calls(), 2);
    EXPECT_EQ(facts->probes(), 1);
}

TEST(HostFacts, PrefetchStartsTheProbeWithoutWaiting) {
    auto runner = one_card_runner();
    auto facts = std::make_shared<HostFacts>(std::make_shared<FakeHost>(), runner);
    {
        boost::asio::io_context ctx;
        facts->prefetch(ctx.get_executor());
        EXPECT_EQ(facts->probed_report(), nullptr) << "nothing has run yet";
        ctx.run();
        quarn_async::wait_blocking_idle();
    }
    ASSERT_TRUE(facts->probed_report());
    EXPECT_EQ(facts->probed_report()->gpus.size(), 1u);
    boost::asio::io_context ctx;
    facts->prefetch(ctx.get_executor()); // already probed: nothing is started
    EXPECT_EQ(ctx.run(), 0u);
    EXPECT_EQ(runner->asked().size(), 1u);
}

TEST(HostFacts, SystemHoldersAreSeparate) {
    auto a = HostFacts::system();
    auto b = HostFacts::system();
    EXPECT_NE(a, b);
    EXPECT_EQ(a->probed_report(), nullptr);
    const auto* runner = dynamic_cast<const host::SystemRunner*>(a->runner().get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->max_output(), 1048576u);
    EXPECT_EQ(runner->timeout(), std::chrono::seconds(5));
}

} // namespace

} // namespace host_facts_test
