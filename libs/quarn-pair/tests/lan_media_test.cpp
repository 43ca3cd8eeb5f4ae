// Track media over the LAN listener: the whole file's digest is kept until the file changes,
// and an empty file answers ranges as it should.
#include "lan_support.hpp"

#include "quarn_storage/hash.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace lan_test {
namespace {

TEST(PairLan, DigestIsCachedUntilTheFileChanges) {
    Listener lan;
    Phone phone(lan.rig.id().fingerprint);
    const auto approved = lan.rig.pair_phone();
    const std::vector<std::pair<std::string, std::string>> auth{
        {"authorization", "Bearer " + approved.access_token}};
    lan.forward->track = lan.rig.tmp.path() / "t1.wav";
    quarn_test::write_file(lan.forward->track, "aaaa");
    auto digest = [&] {
        return std::string(
            phone.call(lan.port(), http::verb::get, "/v1/media/track/t1", {}, auth)["repr-digest"]);
    };
    const auto first = digest();
    struct stat st {};
    ASSERT_EQ(::stat(lan.forward->track.c_str(), &st), 0);
    // Same length and modification time: the cached digest is served, though the bytes differ.
    quarn_test::write_file(lan.forward->track, "bbbb");
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, lan.forward->track.c_str(), times, 0), 0);
    EXPECT_EQ(digest(), first);
    const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lan.forward->track.c_str(), later, 0), 0);
    const auto changed = digest();
    EXPECT_NE(changed, first);
    std::vector<std::uint8_t> raw;
    const auto hex = quarn_storage::hash::sha256_hex(std::string("bbbb"));
    for (std::size_t i = 0; i < 64; i += 2)
        raw.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(changed, "sha-256=:" + deps::b64_encode(raw) + ":");
    auto empty_range = [&](const char* range) {
        auto h = auth;
        if (range) h.emplace_back("range", range);
        return phone.call(lan.port(), http::verb::get, "/v1/media/track/t1", {}, h);
    };
    quarn_test::write_file(lan.forward->track, "");
    // Every well-formed range of an empty file is unsatisfiable; one that cannot be read is
    // ignored, as no range is.
    for (const char* range : {"bytes=0-", "bytes=-5", "bytes=0-0"}) {
        auto refused = empty_range(range);
        EXPECT_EQ(refused.result_int(), 416u) << range;
        EXPECT_EQ(refused[http::field::content_range], "bytes */0") << range;
    }
    for (const char* range : {static_cast<const char*>(nullptr), "bytes=5-2", "bytes=abc"}) {
        auto whole = empty_range(range);
        EXPECT_EQ(whole.result_int(), 200u) << (range ? range : "<none>");
        EXPECT_EQ(whole[http::field::content_length], "0") << (range ? range : "<none>");
    }
}

} // namespace
} // namespace lan_test
