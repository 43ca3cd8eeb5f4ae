// Access tokens, rotation with grace and reuse detection, idleness and revocation.
#include "quarn_pair/service.hpp"

#include "pair_support.hpp"
#include "quarn_contract/digest.hpp"

#include <gtest/gtest.h>

namespace tokens_test {
namespace {

using namespace quarn_pair;
using pair_support::Rig;
using namespace quarn_contract::pair;

RefreshRequest refresh_of(const std::string& device, const std::string& token) {
    return RefreshRequest{device, token};
}

table::DeviceRow row_of(Rig& rig, const std::string& id) {
    auto doc = table::load(rig.folder / "devices.json");
    for (const auto& r : (*doc)->devices)
        if (r.device_id == id) return r;
    throw std::runtime_error("no row");
}

TEST(PairTokens, RotationReplacesTokensAndRecordsThePrevious) {
    Rig rig;
    const auto a = rig.pair_phone();
    rig.clock->advance(5000);
    auto pair =
        rig.service->refresh(refresh_of(a.device_id, a.refresh_token), Rig::peer("10.0.0.8"));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->access_expires_in_sec, 900u);
    EXPECT_EQ(rig.service->authenticate(a.access_token).error().display(), "token_expired");
    EXPECT_TRUE(rig.service->authenticate(pair->access_token));
    const auto row = row_of(rig, a.device_id);
    EXPECT_EQ(row.refresh_hash, quarn_contract::digest::sha256_hex(pair->refresh_token));
    EXPECT_EQ(row.prev_refresh_hash, quarn_contract::digest::sha256_hex(a.refresh_token));
    EXPECT_EQ(row.prev_rotated_at, "2024-03-30T12:00:05.000Z");
    EXPECT_EQ(row.last_seen_at, "2024-03-30T12:00:05.000Z");
    EXPECT_EQ(row.last_addr, "10.0.0.8");
}

TEST(PairTokens, GraceReplaysTheLostAnswerThenReuseRevokes) {
    Rig rig;
    const auto a = rig.pair_phone();
    auto sub = rig.service->notices();
    auto first = rig.service->refresh(refresh_of(a.device_id, a.refresh_token), Rig::peer());
    ASSERT_TRUE(first);
    rig.clock->advance(29'999);
    auto replay = rig.service->refresh(refresh_of(a.device_id, a.refresh_token), Rig::peer());
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->access_token, first->access_token);
    EXPECT_EQ(replay->refresh_token, first->refresh_token);
    rig.clock->advance(1);
    auto reuse = rig.service->refresh(refresh_of(a.device_id, a.refresh_token), Rig::peer());
    EXPECT_EQ(reuse.error().display(), "device_revoked");
    EXPECT_EQ(row_of(rig, a.device_id).revoke_reason, table::RevokeReason::Reuse);
    const auto notices = Rig::drain(sub);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(std::get<service::types::Revoked>(notices[0]).device_id, a.device_id);
    EXPECT_TRUE(std::holds_alternative<service::types::DevicesChanged>(notices[1]));
    EXPECT_EQ(std::get<service::types::TheftSuspected>(notices[2]).device_id, a.device_id);
    EXPECT_EQ(rig.service->refresh(refresh_of(a.device_id, first->refresh_token), Rig::peer())
                  .error()
                  .display(),
              "device_revoked");
    EXPECT_EQ(rig.service->authenticate(first->access_token).error().display(), "token_expired");
}

TEST(PairTokens, RandomTokenAndBackwardClockCountAsReuse) {
    {
        Rig rig;
        const auto a = rig.pair_phone();
        EXPECT_FALSE(
            rig.service->refresh(refresh_of(a.device_id, std::string(64, '0')), Rig::peer()));
        EXPECT_FALSE(rig.service->device_active(a.device_id));
    }
    {
        Rig rig;
        const auto a = rig.pair_phone();
        ASSERT_TRUE(rig.service->refresh(refresh_of(a.device_id, a.refresh_token), Rig::peer()));
        rig.clock->unix_ms -= 1000;
        EXPECT_FALSE(rig.service->refresh(refresh_of(a.device_id, a.refresh_token), Rig::peer()));
        EXPECT_EQ(row_of(rig, a.device_id).revoke_reason, table::RevokeReason::Reuse);
    }
}

TEST(PairTokens, IdleLimitIsThirtyDays) {
    for (const std::int64_t extra : {0, 1}) {
        Rig rig;
        const auto a = rig.pair_phone();
        rig.clock->unix_ms += 2'592'000'000 + extra;
        auto r = rig.service->refresh(refresh_of(a.device_id, a.refresh_token), Rig::peer());
        EXPECT_EQ(r.has_value(), extra == 0);
        if (extra) {
            EXPECT_EQ(row_of(rig, a.device_id).revoke_reason, table::RevokeReason::Idle);
        }
    }
}

TEST(PairTokens, GraceAfterARestartRotatesAgain) {
    Rig rig;
    const auto a = rig.pair_phone();
    ASSERT_TRUE(rig.service->refresh(refresh_of(a.device_id, a.refresh_token), Rig::peer()));
    const auto before = row_of(rig, a.device_id);
    auto restarted = service::PairService::open(rig.folder, {"x", rig.clock, rig.entropy});
    ASSERT_TRUE(restarted);
    rig.clock->advance(1000);
    auto pair = (*restarted)->refresh(refresh_of(a.device_id, a.refresh_token), Rig::peer());
    ASSERT_TRUE(pair);
    const auto after = row_of(rig, a.device_id);
    EXPECT_NE(after.refresh_hash, before.refresh_hash);
    EXPECT_EQ(after.prev_refresh_hash, before.prev_refresh_hash);
    EXPECT_EQ(after.prev_rotated_at, before.prev_rotated_at);
}

TEST(PairTokens, UnknownAndRevokedDevicesAreRefused) {
    Rig rig;
    EXPECT_EQ(rig.service->refresh(refresh_of("nobody", "x"), Rig::peer()).error().display(),
              "device_revoked");
    const auto a = rig.pair_phone();
    ASSERT_TRUE(rig.service->end_one(a.device_id, table::RevokeReason::Forget));
    EXPECT_EQ(rig.service->authenticate(a.access_token).error().display(), "token_expired");
    EXPECT_EQ(rig.service->end_one(a.device_id, table::RevokeReason::User).error().display(),
              "no such device");
    EXPECT_EQ(
        rig.service->end_one(a.device_id.substr(0, 8), table::RevokeReason::User).error().display(),
        "no such device");
    EXPECT_EQ(row_of(rig, a.device_id).revoke_reason, table::RevokeReason::Forget);
}

TEST(PairTokens, RevokeAllStampsOneTimeAndNotifiesInRowOrder) {
    Rig rig;
    std::vector<std::string> ids;
    for (const char* from : {"10.0.0.11", "10.0.0.12", "10.0.0.13", "10.0.0.14"}) {
        rig.clock->advance(1000);
        ids.push_back(rig.pair_phone(from).device_id);
    }
    ASSERT_TRUE(rig.service->end_one(ids[1], table::RevokeReason::User));
    auto sub = rig.service->notices();
    rig.clock->advance(1000);
    ASSERT_TRUE(rig.service->revoke_all());
    const auto devices = rig.service->devices();
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].revoked_at, devices[2].revoked_at);
    EXPECT_EQ(devices[0].revoked_at, devices[3].revoked_at);
    EXPECT_NE(devices[1].revoked_at, devices[0].revoked_at);
    const auto notices = Rig::drain(sub);
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(std::get<service::types::Revoked>(notices[0]).device_id, ids[0]);
    EXPECT_EQ(std::get<service::types::Revoked>(notices[1]).device_id, ids[2]);
    EXPECT_EQ(std::get<service::types::Revoked>(notices[2]).device_id, ids[3]);
    EXPECT_TRUE(std::holds_alternative<service::types::DevicesChanged>(notices[3]));
    // Nothing left to revoke: no write, no notice.
    const auto text = quarn_test::read_file(rig.folder / "devices.json");
    ASSERT_TRUE(rig.service->revoke_all());
    EXPECT_EQ(quarn_test::read_file(rig.folder / "devices.json"), text);
    EXPECT_TRUE(Rig::drain(sub).empty());
}

TEST(PairTokens, ConcurrentRefreshesOfOneTokenGetTheSamePair) {
    Rig rig;
    const auto a = rig.pair_phone();
    std::vector<std::expected<TokenPair, error::PairError>> results(
        8, std::unexpected(error::PairError(error::PairError::NoSuchDevice{})));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            results[i] =
                rig.service->refresh(refresh_of(a.device_id, a.refresh_token), Rig::peer());
        });
    for (auto& t : threads)
        t.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->refresh_token, results[0]->refresh_token);
    }
    EXPECT_TRUE(rig.service->device_active(a.device_id));
}

} // namespace
} // namespace tokens_test
