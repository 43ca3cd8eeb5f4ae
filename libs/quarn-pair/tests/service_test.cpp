// Pairing sessions, the link, claims with their limits, polls and decisions.
#include "quarn_pair/service.hpp"

#include "pair_support.hpp"
#include "quarn_contract/digest.hpp"

#include <gtest/gtest.h>

namespace service_test {
namespace {

using namespace quarn_pair;
using pair_support::b64url16;
using pair_support::Rig;
using namespace quarn_contract::pair;

std::string wire_of(const error::PairError& e) {
    return e.display();
}

TEST(PairSession, LinkCarriesEveryParameterInOrder) {
    Rig rig("Studio's Mac");
    const auto& id = rig.id();
    std::vector<boost::asio::ip::address> addrs;
    for (const char* a : {"10.0.0.2", "8.8.8.8", "192.168.1.5", "172.16.0.9", "10.1.1.1"})
        addrs.push_back(boost::asio::ip::make_address(a));
    auto offer = rig.service->open_session(id, addrs, 47601);
    ASSERT_TRUE(offer);
    const auto core_id = rig.service->core().first;
    const std::int64_t e = (rig.clock->now_unix_ms() + 120'000) / 1000;
    EXPECT_EQ(offer->uri, "quarn://pair?v=1&id=" + core_id +
                              "&n=Studio%27s%20Mac&a=10.0.0.2,192.168.1.5,172.16.0.9&p=47601&fp=" +
                              id.fingerprint + "&c=" + offer->code + "&e=" + std::to_string(e));
    EXPECT_EQ(offer->expires_at_unix, e);
    EXPECT_EQ(offer->expires_in_sec, 120u);
    EXPECT_EQ(offer->code.size(), 22u);
}

TEST(PairSession, NoPrivateAddressKeepsTheOpenSession) {
    Rig rig;
    const auto offer = rig.open_session();
    auto none = rig.service->open_session(rig.id(), {boost::asio::ip::make_address("8.8.8.8")}, 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "no private network address to offer");
    EXPECT_TRUE(rig.service->claim(rig.request(offer.code), Rig::peer()));
}

TEST(PairClaim, AcceptedClaimNotifiesWithTheSameShortString) {
    Rig rig;
    auto sub = rig.service->notices();
    const auto offer = rig.open_session();
    auto accepted = rig.service->claim(rig.request(offer.code), Rig::peer());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->poll_after_ms, 1000u);
    EXPECT_EQ(accepted->expires_in_sec, 60u);
    EXPECT_EQ(accepted->pairing_id.size(), 22u);
    const auto notices = Rig::drain(sub);
    ASSERT_EQ(notices.size(), 1u);
    const auto& claim = std::get<service::types::ClaimNotice>(notices[0]);
    EXPECT_EQ(claim.sas, accepted->sas);
    EXPECT_EQ(claim.pairing_id, accepted->pairing_id);
    EXPECT_EQ(claim.addr.to_string(), "192.168.1.20");
    EXPECT_EQ(accepted->sas, sas(rig.service->core().first, rig.id().fingerprint, offer.code,
                                 b64url16(7), "Pixel"));
    EXPECT_NE(accepted->sas, sas(rig.service->core().first, rig.id().fingerprint, offer.code,
                                 b64url16(8), "Pixel"));
}

TEST(PairClaim, NoticeSentBeforeSubscribingIsNotReceived) {
    Rig rig;
    rig.service->notify(service::types::DevicesChanged{});
    auto sub = rig.service->notices();
    EXPECT_TRUE(Rig::drain(sub).empty());
    rig.service->notify(service::types::Revoked{"x"});
    EXPECT_EQ(Rig::drain(sub).size(), 1u);
}

TEST(PairClaim, RefusalsInTheirOrder) {
    struct Case {
        const char* what;
        std::function<void(ClaimRequest&)> change;
        const char* refusal;
    };
    const Case cases[] = {
        {"version", [](auto& r) { r.v = 2; }, "api_version_unsupported"},
        {"long name", [](auto& r) { r.device_name = std::string(65, 'a'); },
         "invalid pairing request: deviceName"},
        {"empty name", [](auto& r) { r.device_name.clear(); },
         "invalid pairing request: deviceName"},
        {"tab", [](auto& r) { r.device_name = "a\tb"; }, "invalid pairing request: deviceName"},
        {"C1",
         [](auto& r) {
             r.device_name = "a\xC2\x85"
                             "b";
         },
         "invalid pairing request: deviceName"},
        {"padded nonce", [](auto& r) { r.nonce += "="; }, "invalid pairing request: nonce"},
        {"trailing bits", [](auto& r) { r.nonce.back() = 'B'; }, "invalid pairing request: nonce"},
        {"short code", [](auto& r) { r.code = "abc"; }, "invalid pairing request: code"},
        {"long app version", [](auto& r) { r.app_version = std::string(33, '1'); },
         "invalid pairing request: appVersion"},
        {"wrong code", [](auto& r) { r.code = b64url16(1); }, "pair_code_invalid"},
    };
    for (const auto& c : cases) {
        Rig rig;
        const auto offer = rig.open_session();
        auto r = rig.request(offer.code);
        c.change(r);
        auto refused = rig.service->claim(r, Rig::peer());
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(wire_of(refused.error()), c.refusal) << c.what;
    }
    // 64 characters of two bytes each pass.
    Rig rig;
    auto r = rig.request(rig.open_session().code);
    r.device_name.clear();
    for (int i = 0; i < 64; ++i)
        r.device_name += "é";
    EXPECT_TRUE(rig.service->claim(r, Rig::peer()));
}

// A phone's name is shown in the desktop's list and its question: a name that hides characters or
// turns the text around it is refused, not cleaned, since the short code covers it as sent.
TEST(PairClaim, DeviceNamesThatHideCharactersAreRefused) {
    for (const char* name :
         {"Phone \u202Egnp.exe", "Phone\u2066x\u2069", "\u200EPixel", "Pi\u200Bxel", "Pixel\uFEFF",
          "Pix\u200Del", "Pixel\u2060", "Line\u2028Two", "Para\u2029Two", "Pixel\U000E0041",
          "Pixel\u061C", "NUL\x01"}) {
        Rig rig;
        auto r = rig.request(rig.open_session().code);
        r.device_name = name;
        auto refused = rig.service->claim(r, Rig::peer());
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(wire_of(refused.error()), "invalid pairing request: deviceName") << name;
    }
    // Right-to-left letters, emoji, spaces and a device name of Windows are names like any other.
    for (const char* name :
         {"\u05D8\u05DC\u05E4\u05D5\u05DF", "Pixel \U0001F4F1", "CON", "My\u00A0Phone"}) {
        Rig rig;
        auto r = rig.request(rig.open_session().code);
        r.device_name = name;
        auto accepted = rig.service->claim(r, Rig::peer());
        ASSERT_TRUE(accepted) << name;
        ASSERT_TRUE(rig.service->decide(accepted->pairing_id, true));
        ASSERT_TRUE(std::holds_alternative<quarn_contract::pair::ClaimApproved>(
            rig.service->poll(accepted->pairing_id, b64url16(7))));
        const auto devices = rig.service->devices();
        ASSERT_EQ(devices.size(), 1u) << name;
        EXPECT_EQ(devices.front().name, name);
    }
}

TEST(PairClaim, NoSessionAndUsedAndExpiredSessions) {
    Rig rig;
    auto none = rig.service->claim(rig.request(b64url16(1)), Rig::peer());
    EXPECT_EQ(wire_of(none.error()), "pair_code_invalid");

    auto offer = rig.open_session();
    rig.clock->advance(119'999);
    EXPECT_TRUE(rig.service->claim(rig.request(offer.code), Rig::peer()));
    auto second = rig.service->claim(rig.request(offer.code, 9), Rig::peer("10.0.0.3"));
    EXPECT_EQ(wire_of(second.error()), "pair_code_invalid");

    auto next = rig.open_session();
    EXPECT_EQ(wire_of(rig.service->claim(rig.request(offer.code), Rig::peer("10.0.0.4")).error()),
              "pair_code_invalid");
    rig.clock->advance(120'000);
    EXPECT_EQ(wire_of(rig.service->claim(rig.request(next.code), Rig::peer("10.0.0.5")).error()),
              "pair_expired");
    // A shape error comes before the expiry.
    auto bad = rig.request(next.code);
    bad.nonce = "x";
    EXPECT_EQ(wire_of(rig.service->claim(bad, Rig::peer("10.0.0.6")).error()),
              "invalid pairing request: nonce");
}

TEST(PairClaim, AttemptsPerAddressAreLimitedInAWindow) {
    Rig rig;
    const auto offer = rig.open_session();
    for (int i = 0; i < 5; ++i) {
        auto refused = rig.service->claim(rig.request(b64url16(1)), Rig::peer());
        EXPECT_EQ(wire_of(refused.error()), "pair_code_invalid");
        rig.clock->advance(1000);
    }
    EXPECT_EQ(wire_of(rig.service->claim(rig.request(offer.code), Rig::peer()).error()),
              "pair_rate_limited");
    rig.clock->advance(60'000 - 5000);
    EXPECT_TRUE(rig.service->claim(rig.request(offer.code), Rig::peer()));
}

TEST(PairClaim, JunkClaimsCountOnlyAgainstTheirOwnAddress) {
    Rig rig;
    auto offer = rig.open_session();
    // Thirty junk claims from six addresses: malformed ones and wrong codes.
    for (int host = 1; host <= 6; ++host) {
        const std::string from = "10.0.1." + std::to_string(host);
        for (int i = 0; i < 5; ++i) {
            auto junk = rig.request(b64url16(1));
            if (i == 0) junk.nonce = "x";
            EXPECT_FALSE(rig.service->claim(junk, Rig::peer(from.c_str()))) << from;
        }
        EXPECT_EQ(
            wire_of(rig.service->claim(rig.request(offer.code), Rig::peer(from.c_str())).error()),
            "pair_rate_limited")
            << from;
    }
    EXPECT_TRUE(rig.service->claim(rig.request(offer.code), Rig::peer("10.0.2.1")));
}

// The attempts table belongs to the session: a flood of addresses with wrong codes never makes
// the right code from a new address fail, and an address at its limit may try again once the
// owner opens pairing anew (after a close or not).
TEST(PairClaim, NoFloodOfAddressesKeepsTheRightCodeOutAndANewSessionForgetsEveryCount) {
    Rig rig;
    auto offer = rig.open_session();
    auto address = [](std::size_t n) {
        return Rig::peer(("10." + std::to_string(n / 65536 % 256) + "." +
                          std::to_string(n / 256 % 256) + "." + std::to_string(n % 256))
                             .c_str());
    };
    for (std::size_t n = 0; n < 2 * service::kMaxAttemptAddresses; ++n) {
        auto refused = rig.service->claim(rig.request(b64url16(1)), address(n));
        ASSERT_EQ(wire_of(refused.error()), "pair_code_invalid") << n;
    }
    EXPECT_TRUE(rig.service->claim(rig.request(offer.code), Rig::peer("192.168.7.7")));

    for (const bool close_first : {false, true}) {
        offer = rig.open_session();
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(rig.service->claim(rig.request(b64url16(1)), Rig::peer()));
        EXPECT_EQ(wire_of(rig.service->claim(rig.request(offer.code), Rig::peer()).error()),
                  "pair_rate_limited");
        if (close_first) rig.service->close_session();
        offer = rig.open_session();
        EXPECT_TRUE(rig.service->claim(rig.request(offer.code), Rig::peer())) << close_first;
    }
}

// An address at its limit stays limited while the table has room for it; the table forgets the
// address whose latest attempt is oldest only when a new one would not fit.
TEST(PairClaim, TheAttemptsTableForgetsOnlyItsStalestAddress) {
    Rig rig;
    const auto offer = rig.open_session();
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(rig.service->claim(rig.request(b64url16(1)), Rig::peer("10.9.9.9")));
    rig.clock->advance(1);
    auto address = [](std::size_t n) {
        return Rig::peer(
            ("10.1." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256)).c_str());
    };
    // Every other place of the table taken by addresses that tried after it.
    for (std::size_t n = 0; n + 1 < service::kMaxAttemptAddresses; ++n)
        EXPECT_FALSE(rig.service->claim(rig.request(b64url16(1)), address(n)));
    EXPECT_EQ(wire_of(rig.service->claim(rig.request(offer.code), Rig::peer("10.9.9.9")).error()),
              "pair_rate_limited");
    // The table is full: one more address makes it forget 10.9.9.9, the stalest.
    EXPECT_FALSE(
        rig.service->claim(rig.request(b64url16(1)), address(service::kMaxAttemptAddresses)));
    EXPECT_EQ(wire_of(rig.service->claim(rig.request(b64url16(1)), Rig::peer("10.9.9.9")).error()),
              "pair_code_invalid");
}

TEST(PairPoll, StatesAndNonce) {
    Rig rig;
    const auto offer = rig.open_session();
    auto accepted = rig.service->claim(rig.request(offer.code), Rig::peer());
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(
        std::holds_alternative<ClaimExpired>(rig.service->poll(accepted->pairing_id, b64url16(8))));
    EXPECT_TRUE(
        std::holds_alternative<ClaimPending>(rig.service->poll(accepted->pairing_id, b64url16(7))));
    EXPECT_TRUE(std::holds_alternative<ClaimExpired>(rig.service->poll("nope", b64url16(7))));
    ASSERT_TRUE(rig.service->decide(accepted->pairing_id, true));
    auto approved = rig.service->poll(accepted->pairing_id, b64url16(7));
    ASSERT_TRUE(std::holds_alternative<ClaimApproved>(approved));
    EXPECT_TRUE(
        std::holds_alternative<ClaimExpired>(rig.service->poll(accepted->pairing_id, b64url16(7))));
}

TEST(PairPoll, ClosingRemovesPendingButKeepsDenied) {
    Rig rig;
    auto first = rig.service->claim(rig.request(rig.open_session().code), Rig::peer());
    auto second =
        rig.service->claim(rig.request(rig.open_session().code, 9), Rig::peer("10.0.0.9"));
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(rig.service->decide(first->pairing_id, false));
    rig.service->close_session();
    EXPECT_TRUE(
        std::holds_alternative<ClaimDenied>(rig.service->poll(first->pairing_id, b64url16(7))));
    EXPECT_TRUE(
        std::holds_alternative<ClaimExpired>(rig.service->poll(second->pairing_id, b64url16(9))));
    rig.clock->advance(60'000);
    EXPECT_TRUE(
        std::holds_alternative<ClaimExpired>(rig.service->poll(first->pairing_id, b64url16(7))));
}

TEST(PairDecide, ApprovalAppendsOneRowAndRegistersTheToken) {
    Rig rig;
    auto sub = rig.service->notices();
    auto accepted = rig.service->claim(rig.request(rig.open_session().code), Rig::peer());
    ASSERT_TRUE(accepted);
    rig.clock->advance(10);
    ASSERT_TRUE(rig.service->decide(accepted->pairing_id, true));
    auto again = rig.service->decide(accepted->pairing_id, true);
    EXPECT_EQ(again.error().display(), "no such pending claim");
    auto approved = std::get<ClaimApproved>(rig.service->poll(accepted->pairing_id, b64url16(7)));
    EXPECT_EQ(approved.scopes, std::vector<std::string>{"phone.v1"});
    EXPECT_EQ(approved.access_expires_in_sec, 900u);
    EXPECT_EQ(approved.api_version, 1u);
    EXPECT_EQ(approved.core_id, rig.service->core().first);
    auto doc = table::load(rig.folder / "devices.json");
    ASSERT_EQ((*doc)->devices.size(), 1u);
    const auto& row = (*doc)->devices[0];
    EXPECT_EQ(row.device_id, approved.device_id);
    EXPECT_EQ(row.created_at, "2024-03-30T12:00:00.010Z");
    EXPECT_EQ(row.last_seen_at, row.created_at);
    EXPECT_EQ(row.refresh_hash, quarn_contract::digest::sha256_hex(approved.refresh_token));
    EXPECT_FALSE(row.prev_refresh_hash);
    EXPECT_EQ(row.last_addr, "192.168.1.20");
    const auto notices = Rig::drain(sub);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<service::types::DevicesChanged>(notices[1]));

    ASSERT_TRUE(rig.service->authenticate(approved.access_token));
    rig.clock->advance(899'999);
    EXPECT_TRUE(rig.service->authenticate(approved.access_token));
    rig.clock->advance(1);
    EXPECT_EQ(rig.service->authenticate(approved.access_token).error().display(), "token_expired");
}

TEST(PairDecide, DrawsTokensInOrderFromTheEntropySource) {
    Rig rig;
    auto accepted = rig.service->claim(rig.request(rig.open_session().code), Rig::peer());
    ASSERT_TRUE(accepted);
    std::vector<std::uint8_t> bytes(80);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i < 16 ? 0x11 : i < 48 ? 0x22 : 0x33);
    rig.entropy->queued = bytes;
    ASSERT_TRUE(rig.service->decide(accepted->pairing_id, true));
    auto approved = std::get<ClaimApproved>(rig.service->poll(accepted->pairing_id, b64url16(7)));
    EXPECT_EQ(approved.device_id, "11111111-1111-4111-9111-111111111111");
    EXPECT_EQ(approved.refresh_token, std::string(64, '2'));
    EXPECT_EQ(approved.access_token, std::string(64, '3'));
}

TEST(PairDecide, DenialWritesNothingAndLateDecisionsExpire) {
    Rig rig;
    auto sub = rig.service->notices();
    auto accepted = rig.service->claim(rig.request(rig.open_session().code), Rig::peer());
    const auto before = quarn_test::read_file(rig.folder / "devices.json");
    ASSERT_TRUE(rig.service->decide(accepted->pairing_id, false));
    EXPECT_EQ(quarn_test::read_file(rig.folder / "devices.json"), before);
    EXPECT_EQ(Rig::drain(sub).size(), 1u); // the claim's own notice only
    EXPECT_TRUE(
        std::holds_alternative<ClaimDenied>(rig.service->poll(accepted->pairing_id, b64url16(7))));

    auto late = rig.service->claim(rig.request(rig.open_session().code, 9), Rig::peer("10.0.0.7"));
    rig.clock->advance(60'000);
    EXPECT_EQ(rig.service->decide(late->pairing_id, true).error().display(), "pair_expired");
    EXPECT_TRUE(
        std::holds_alternative<ClaimExpired>(rig.service->poll(late->pairing_id, b64url16(9))));
}

TEST(PairDecide, FailedSaveLeavesTheClaimPending) {
    Rig rig;
    auto accepted = rig.service->claim(rig.request(rig.open_session().code), Rig::peer());
    ASSERT_TRUE(accepted);
    // A folder where the temporary file must go makes the write fail.
    std::filesystem::create_directories(rig.folder / "devices.json.tmp");
    auto failed = rig.service->decide(accepted->pairing_id, true);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(rig.service->devices().empty());
    EXPECT_TRUE(
        std::holds_alternative<ClaimPending>(rig.service->poll(accepted->pairing_id, b64url16(7))));
    std::filesystem::remove(rig.folder / "devices.json.tmp");
    ASSERT_TRUE(rig.service->decide(accepted->pairing_id, true));
    EXPECT_EQ(rig.service->devices().size(), 1u);
}

} // namespace
} // namespace service_test
