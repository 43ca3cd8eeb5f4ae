// The six desktop channels, their argument checks and the events of the notices.
#include "quarn_pair/channels.hpp"

#include "pair_support.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

namespace channels_test {
namespace {

using namespace quarn_pair;
using pair_support::Rig;
using Args = std::vector<quarn_json::Value>;

struct ChannelRig : Rig {
    channels::DesktopChannels channels{
        id(), {boost::asio::ip::make_address("192.168.1.5")}, service, 47600};
    std::string error_of(std::string_view channel, const Args& args) {
        auto r = channels.call(channel, args);
        if (!r) return "<none>";
        if (*r) return "<ok>";
        return r->error();
    }
};

TEST(PairChannels, ArgumentChecks) {
    ChannelRig rig;
    const std::string id128(128, 'a'), id129(129, 'a');
    std::string wide;
    for (int i = 0; i < 43; ++i)
        wide += "é";
    struct Case {
        const char* channel;
        Args args;
        const char* error;
    };
    const Case cases[] = {
        {"pair:decide", {quarn_json::Value("x")}, "allow is invalid"},
        {"pair:decide", {quarn_json::Value(""), quarn_json::Value(true)}, "pairingId is invalid"},
        {"pair:decide", {quarn_json::Value("x"), quarn_json::Value("true")}, "allow is invalid"},
        {"pair:decide",
         {quarn_json::Value(id129), quarn_json::Value(true)},
         "pairingId is invalid"},
        {"pair:decide",
         {quarn_json::Value(id128), quarn_json::Value(true)},
         "no such pending claim"},
        {"pair:decide",
         {quarn_json::Value(wide), quarn_json::Value(true)},
         "no such pending claim"},
        {"pair:revoke", {}, "deviceId is invalid"},
        {"pair:revoke", {quarn_json::Value(7)}, "deviceId is invalid"},
        {"pair:revoke", {quarn_json::Value(id128)}, "no such device"},
        {"pair:other", {}, "<none>"},
        {"pair:close", {}, "<ok>"},
        {"pair:revoke-all", {}, "<ok>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rig.error_of(c.channel, c.args), c.error) << c.channel;
}

TEST(PairChannels, OpenAnswersTheLink) {
    ChannelRig rig;
    auto r = rig.channels.call("pair:open", {});
    ASSERT_TRUE(r && *r);
    const auto& o = (*r)->get_object();
    const std::string uri(o.at("uri").get_string());
    EXPECT_TRUE(uri.starts_with("quarn://pair?v=1&"));
    EXPECT_NE(uri.find("&fp=" + rig.id().fingerprint + "&"), std::string::npos);
    EXPECT_NE(uri.find("&c=" + std::string(o.at("code").get_string()) + "&e="), std::string::npos);
    EXPECT_EQ(o.at("expiresInSec").to_number<int>(), 120);
    channels::DesktopChannels no_lan(rig.id(), {boost::asio::ip::make_address("127.0.0.1")},
                                     rig.service, 1);
    auto refused = no_lan.call("pair:open", {});
    EXPECT_EQ(refused->error(), "no private network address to offer");
}

TEST(PairChannels, DevicesListAndEvents) {
    ChannelRig rig;
    EXPECT_EQ(quarn_json::to_string(**rig.channels.call("pair:devices", {})), "[]");
    const auto a = rig.pair_phone();
    auto sub = rig.service->notices();
    ASSERT_TRUE(*rig.channels.call("pair:revoke", {quarn_json::Value(a.device_id)}));
    const auto notices = Rig::drain(sub);
    ASSERT_EQ(notices.size(), 2u);
    const auto revoked = rig.channels.notice_event(notices[0]);
    EXPECT_EQ(revoked.channel, "pair:notice");
    EXPECT_EQ(quarn_json::to_string(revoked.payload),
              R"({"kind":"revoked","deviceId":")" + a.device_id + "\"}");
    const auto list = rig.channels.notice_event(notices[1]);
    EXPECT_EQ(list.channel, "pair:devices");
    const auto& row = list.payload.get_array().at(0).get_object();
    std::vector<std::string> keys;
    for (const auto& kv : row)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"deviceId", "name", "platform", "appVersion", "createdAt",
                                        "lastSeenAt", "lastAddr", "revokedAt", "revokeReason"}));
    EXPECT_EQ(row.at("revokeReason").get_string(), "user");
    EXPECT_EQ(quarn_json::to_string(**rig.channels.call("pair:devices", {})),
              quarn_json::to_string(list.payload));

    const auto claim = rig.channels.notice_event(
        service::types::ClaimNotice{"pid", "Pixel", "123 456", quarn_contract::pair::Platform::Ios,
                                    boost::asio::ip::make_address("10.0.0.2")});
    EXPECT_EQ(claim.channel, "pair:claim");
    EXPECT_EQ(
        quarn_json::to_string(claim.payload),
        R"({"pairingId":"pid","deviceName":"Pixel","platform":"ios","sas":"123 456","addr":"10.0.0.2"})");
    const auto theft = rig.channels.notice_event(service::types::TheftSuspected{"d"});
    EXPECT_EQ(quarn_json::to_string(theft.payload), R"({"kind":"theftSuspected","deviceId":"d"})");
}

// A phone paired before names were checked as they are now is listed without what its name hid.
TEST(PairChannels, DevicesPairedBeforeTheRuleAreListedByIt) {
    quarn_test::TempDir tmp;
    const auto folder = tmp.path() / "pairing";
    std::filesystem::create_directories(folder);
    quarn_test::write_file(
        folder / "devices.json",
        R"({"version": 1, "coreId": "abc", "coreName": "Studio", "devices": [{)"
        R"("deviceId": "0b7e3f4c-1d2a-4b5c-8d9e-0f1a2b3c4d5e", "name": "Phone \u202egnp.exe\u200b",)"
        R"("platform": "ios", "appVersion": "1.2.0", "createdAt": "2024-03-30T12:00:00.000Z",)"
        R"("lastSeenAt": "2024-03-30T12:00:00.000Z", "lastAddr": "192.168.1.20",)"
        R"("refreshHash": "aa", "scopes": ["phone.v1"], "revokedAt": null, "revokeReason": null}]})");
    auto opened = service::PairService::open(
        folder, service::types::PairDeps{"Studio", std::make_shared<pair_support::TestClock>(),
                                         std::make_shared<pair_support::TestEntropy>()});
    ASSERT_TRUE(opened) << opened.error().display();
    Rig rig;
    channels::DesktopChannels listing(rig.id(), {boost::asio::ip::make_address("192.168.1.5")},
                                      *opened, 47600);
    auto listed = listing.call("pair:devices", {});
    ASSERT_TRUE(listed && *listed);
    EXPECT_EQ((*listed)->get_array().at(0).get_object().at("name").get_string(), "Phone gnp.exe");
}

} // namespace
} // namespace channels_test
