// The signed descriptor of an installed pack: the file named by the manifest inside the version
// folder, its checks and texts, the digest over the raw bytes, and the per-version cache.
#include "quarn_engine_v2/descriptor.hpp"

#include "quarn_engine_api_test/support.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

namespace descriptor_test {

namespace {

using namespace quarn_engine_v2::descriptor;
namespace fs = std::filesystem;

quarn_sdk::manifest::PluginManifest manifest_naming(std::string asset) {
    quarn_sdk::manifest::PluginManifest m;
    m.id = "vx.two";
    m.engine = quarn_sdk::manifest::EngineManifestSection{};
    m.engine->protocol_version = 2;
    m.engine->descriptor_asset = std::move(asset);
    return m;
}

std::string error_of(std::string_view text) {
    auto parsed = parse_signed_descriptor(std::as_bytes(std::span(text)));
    EXPECT_FALSE(parsed);
    return parsed ? std::string() : parsed.error().display();
}

TEST(SignedDescriptor, ReadsTheCheckedDescriptorWithTheDigestOfItsBytes) {
    const auto text = quarn_engine_api::testing::descriptor_text();
    auto parsed = parse_signed_descriptor(std::as_bytes(std::span(text)));
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->descriptor.engine_family, "ace-step");
    EXPECT_EQ(parsed->digest, quarn_storage::hash::sha256_hex(text));
}

TEST(SignedDescriptor, RefusalTexts) {
    EXPECT_EQ(error_of("{\"engineFamily\": "), "signed engine descriptor is not valid JSON");
    EXPECT_EQ(error_of("[]"), "signed engine descriptor rejected: descriptor: expected an object");
    // Only the first of several messages is kept.
    const auto two = error_of("{}");
    EXPECT_TRUE(two.starts_with("signed engine descriptor rejected: descriptor")) << two;
    EXPECT_EQ(two.find('\n'), std::string::npos);
}

TEST(SignedDescriptor, TheSizeCapIsInclusive) {
    auto text = quarn_engine_api::testing::descriptor_text();
    ASSERT_LT(text.size(), kDescriptorMaxBytes);
    text.append(kDescriptorMaxBytes - text.size(), ' ');
    EXPECT_TRUE(parse_signed_descriptor(std::as_bytes(std::span(text))));
    text.push_back(' ');
    EXPECT_EQ(error_of(text), "signed engine descriptor exceeds the size cap");
}

TEST(SignedDescriptor, AnInvalidByteInsideAStringStillReadsAndIsHashedRaw) {
    auto text = quarn_engine_api::testing::descriptor_text();
    const auto at = text.find("\"Draft\"");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 3, "\xff");
    auto parsed = parse_signed_descriptor(std::as_bytes(std::span(text)));
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->descriptor.profiles[1].label, "Dr\xEF\xBF\xBD"
                                                    "aft");
    EXPECT_EQ(parsed->digest, quarn_storage::hash::sha256_hex(text));
}

class DescriptorCache : public ::testing::Test {
protected:
    fs::path version_dir() const { return dir / "vx.two" / "1.0.0"; }
    void write_descriptor(std::string_view name = "descriptor.json") {
        fs::create_directories(version_dir());
        quarn_test::write_file(version_dir() / name, quarn_engine_api::testing::descriptor_text());
    }
    quarn_test::TempDir dir;
    SignedDescriptorCache cache;
};

TEST_F(DescriptorCache, ReadsOncePerVersionAndKeepsIt) {
    write_descriptor();
    const auto m = manifest_naming("descriptor.json");
    auto first = cache.read("vx.two", "1.0.0", m, version_dir());
    ASSERT_OK(first);
    fs::remove(version_dir() / "descriptor.json");
    auto again = cache.read("vx.two", "1.0.0", m, version_dir());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first) << "served from the cache";
    auto other = cache.read("vx.two", "1.0.1", m, version_dir());
    ASSERT_FALSE(other) << "another version is read afresh";
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(DescriptorCache, FailuresAreNotKept) {
    const auto m = manifest_naming("assets/descriptor.json");
    fs::create_directories(version_dir());
    auto missing = cache.read("vx.two", "1.0.0", m, version_dir());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("No such file"), std::string::npos)
        << missing.error().display();
    fs::create_directories(version_dir() / "assets");
    write_descriptor("assets/descriptor.json");
    EXPECT_TRUE(cache.read("vx.two", "1.0.0", m, version_dir()));
}

TEST_F(DescriptorCache, APackWithoutADescriptorAssetIsRefused) {
    write_descriptor();
    auto none = manifest_naming("");
    EXPECT_EQ(cache.read("vx.two", "1.0.0", none, version_dir()).error().display(),
              "vx.two has no v2 engine descriptor asset");
    none.engine.reset();
    EXPECT_EQ(cache.read("vx.two", "1.0.0", none, version_dir()).error().display(),
              "vx.two has no v2 engine descriptor asset");
}

TEST_F(DescriptorCache, TheAssetMayNotLeaveTheVersionFolder) {
    write_descriptor();
    quarn_test::write_file(dir / "outside.json", quarn_engine_api::testing::descriptor_text());
    fs::create_symlink(dir / "outside.json", version_dir() / "linked.json");
    for (const auto* asset :
         {"../../outside.json", "/etc/hostname", "./descriptor.json", "linked.json"}) {
        auto read = cache.read("vx.two", "1.0.0", manifest_naming(asset), version_dir());
        EXPECT_FALSE(read) << asset;
    }
    EXPECT_EQ(cache.size(), 0u);
}

} // namespace

} // namespace descriptor_test
