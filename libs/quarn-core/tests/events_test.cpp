#include "quarn_core/events.hpp"

#include "quarn_core_test/support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace quarn_core::events::events_test {
namespace {

std::string text_of(const Received& r) {
    if (auto* e = std::get_if<EventPtr>(&r)) return (*e)->text();
    if (auto* l = std::get_if<Lagged>(&r)) return "lagged " + std::to_string(l->missed);
    if (std::holds_alternative<Closed>(r)) return "closed";
    return "interrupted";
}

quarn_json::Value n(int i) {
    quarn_json::Object o;
    o.emplace("n", i);
    return quarn_json::Value(std::move(o));
}

TEST(EventBus, PublishingWithoutSubscribersDropsTheEvent) {
    EventBus bus;
    EXPECT_EQ(bus.publish("queue:snapshot", n(1)), 0u);
    auto sub = bus.subscribe();
    EXPECT_FALSE(sub.try_receive().has_value());
    EXPECT_EQ(bus.publish("queue:snapshot", n(2)), 1u);
    EXPECT_EQ(text_of(*sub.try_receive()), R"({"channel":"queue:snapshot","payload":{"n":2}})");
}

TEST(EventBus, EverySubscriberSeesEveryEventInOneOrder) {
    EventBus bus(64);
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(bus.publish("t:x", n(i)), 2u);
    for (int i = 0; i < 10; ++i) {
        auto ea = std::get<EventPtr>(*a.try_receive());
        auto eb = std::get<EventPtr>(*b.try_receive());
        EXPECT_EQ(ea, eb) << "the event is shared, not copied";
        EXPECT_EQ(ea->event().payload, n(i));
    }
    EXPECT_FALSE(a.try_receive());
}

TEST(EventBus, SlowSubscriberIsToldWhatItMissedThenGetsTheOldestHeld) {
    struct Case {
        std::size_t capacity;
        int published;
    } cases[] = {{0, 3}, {1, 1}, {4, 4}, {4, 9}, {16, 100}};
    for (const auto& c : cases) {
        EventBus bus(c.capacity);
        auto sub = bus.subscribe();
        for (int i = 0; i < c.published; ++i)
            bus.publish("t:x", n(i));
        const std::size_t held = std::max<std::size_t>(c.capacity, 1);
        const int missed = c.published - static_cast<int>(held);
        if (missed > 0) {
            EXPECT_EQ(text_of(*sub.try_receive()), "lagged " + std::to_string(missed))
                << c.capacity << "/" << c.published;
        }
        for (int i = std::max(missed, 0); i < c.published; ++i)
            EXPECT_EQ(std::get<EventPtr>(*sub.try_receive())->event().payload, n(i));
        EXPECT_FALSE(sub.try_receive());
    }
}

TEST(EventBus, DroppingTheLastHandleClosesAfterTheBacklog) {
    auto bus = std::make_unique<EventBus>();
    auto sub = bus->subscribe();
    EventBus copy = *bus;
    copy.publish("t:x", n(1));
    bus.reset();
    EXPECT_FALSE(std::holds_alternative<Closed>(*sub.try_receive()));
    EXPECT_FALSE(sub.try_receive()) << "a copy of the bus still exists";
    { EventBus gone = std::move(copy); }
    EXPECT_TRUE(std::holds_alternative<Closed>(*sub.try_receive()));
}

TEST(EventBus, WaitingReceiverWakesForPublishAndInterrupt) {
    test::Runtime rt;
    EventBus bus;
    auto sub = bus.subscribe();
    auto got =
        std::async(std::launch::async, [&] { return rt.run([&] { return sub.receive(); }); });
    EXPECT_EQ(got.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    bus.publish("t:x", n(7));
    EXPECT_EQ(text_of(got.get()), R"({"channel":"t:x","payload":{"n":7}})");

    auto stop = sub.interrupter();
    auto waiting =
        std::async(std::launch::async, [&] { return rt.run([&] { return sub.receive(); }); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    stop();
    EXPECT_EQ(text_of(waiting.get()), "interrupted");
}

TEST(EventBus, ConcurrentPublishersLoseNothingForAFastReader) {
    test::Runtime rt;
    EventBus bus(1 << 16);
    auto sub = bus.subscribe();
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> publishers;
    for (int t = 0; t < kThreads; ++t)
        publishers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                bus.publish("t:x", n(t * kEach + i));
        });
    for (auto& p : publishers)
        p.join();
    std::set<std::int64_t> seen;
    while (auto r = sub.try_receive())
        seen.insert(std::get<EventPtr>(*r)->event().payload.at("n").to_number<std::int64_t>());
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(bus.receiver_count(), 1u);
}

} // namespace
} // namespace quarn_core::events::events_test
