// The devices file: reading, writing, kept keys, malformed files and the service's opening.
#include "quarn_pair/service.hpp"
#include "quarn_pair/table.hpp"

#include "pair_support.hpp"
#include "quarn_test/oversized.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace table_test {
namespace {

using namespace quarn_pair;
namespace fs = std::filesystem;

constexpr std::string_view kRow = R"({
      "deviceId": "0b7e3f4c-1d2a-4b5c-8d9e-0f1a2b3c4d5e",
      "name": "Pixel",
      "platform": {"ios": null},
      "appVersion": "1.2.0",
      "createdAt": "2024-03-30T12:00:00.000Z",
      "lastSeenAt": "2024-03-30T12:00:00.000Z",
      "lastAddr": "192.168.1.20",
      "refreshHash": "aa",
      "scopes": ["phone.v1"],
      "revokedAt": null,
      "revokeReason": {"idle": null},
      "later": [1, 2]
    })";

std::string doc_text(std::string_view rows, std::string_view version = "1") {
    return std::string(R"({"version": )") + std::string(version) +
           R"(, "coreId": "abc", "coreName": "Studio", "devices": [)" + std::string(rows) +
           R"(], "zeta": {"keep": true}, "alpha": 1})";
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

std::vector<fs::path> corrupt_copies(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (const auto name = e.path().filename().string();
            name.starts_with("devices.json.") && name.ends_with(".corrupt"))
            out.push_back(e.path());
    return out;
}

TEST(PairDevicesFile, RoundTripKeepsUnknownKeysAndNormalisesForms) {
    quarn_test::TempDir tmp;
    const auto path = tmp.path() / "devices.json";
    quarn_test::write_file(path, doc_text(kRow));
    auto doc = table::load(path);
    ASSERT_TRUE(doc && *doc);
    const auto& row = (*doc)->devices.at(0);
    EXPECT_EQ(row.platform, quarn_contract::pair::Platform::Ios);
    EXPECT_FALSE(row.revoked_at);
    EXPECT_EQ(row.revoke_reason, table::RevokeReason::Idle);
    ASSERT_TRUE(table::save(path, **doc));
    const std::string text = quarn_test::read_file(path);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
    EXPECT_NE(text.find(R"("platform": "ios")"), std::string::npos);
    EXPECT_NE(text.find(R"("prevRefreshHash": null)"), std::string::npos);
    EXPECT_EQ(text.find("revokedAt"), std::string::npos);
    EXPECT_NE(text.find(R"("revokeReason": "idle")"), std::string::npos);
    // Unknown keys after the known ones, in their order.
    EXPECT_LT(text.find("revokeReason"), text.find("\"later\""));
    EXPECT_LT(text.find("\"devices\""), text.find("\"zeta\""));
    EXPECT_LT(text.find("\"zeta\""), text.find("\"alpha\""));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = table::load(path);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, **doc);
}

TEST(PairDevicesFile, EmptyDeviceListIsABareArray) {
    quarn_test::TempDir tmp;
    table::DevicesDoc doc;
    doc.core_id = "id";
    doc.core_name = "n";
    ASSERT_TRUE(table::save(tmp.path() / "d.json", doc));
    const auto text = quarn_test::read_file(tmp.path() / "d.json");
    EXPECT_NE(text.find(R"("devices": [])"), std::string::npos);
    EXPECT_EQ(**table::load(tmp.path() / "d.json"), doc);
}

TEST(PairDevicesFile, MalformedFilesAreMovedAsideUnderUniqueNames) {
    const std::string malformed[] = {
        "not json",
        "[1]",
        doc_text(kRow, R"("1")"),
        doc_text(R"({"deviceId": "x"})"),
        replaced(doc_text(kRow), R"({"ios": null})", R"("web")"),
        replaced(doc_text(kRow), R"({"idle": null})", R"({"idle": 1})"),
        std::string("\xff\xfe"),
    };
    quarn_test::TempDir tmp;
    const auto path = tmp.path() / "devices.json";
    std::size_t n = 0;
    for (const auto& text : malformed) {
        quarn_test::write_file(path, text);
        auto doc = table::load(path);
        ASSERT_TRUE(doc) << text;
        EXPECT_FALSE(*doc) << text;
        EXPECT_FALSE(fs::exists(path));
        // Every earlier copy is still there.
        EXPECT_EQ(corrupt_copies(tmp.path()).size(), ++n) << text;
    }
}

TEST(PairDevicesFile, ForeignVersionIsRefusedAndLeftInPlace) {
    quarn_test::TempDir tmp;
    const auto path = tmp.path() / "devices.json";
    for (const char* version : {"2", "0", "18446744073709551615"}) {
        quarn_test::write_file(path, doc_text(kRow, version));
        auto doc = table::load(path);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().display(), std::string("devices file version ") + version +
                                             " is not supported by this build");
        // Nor is it ever written over.
        table::DevicesDoc fresh;
        fresh.core_id = "core-1";
        fresh.core_name = "Studio";
        auto saved = table::save(path, fresh);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().display(), doc.error().display());
        EXPECT_EQ(quarn_test::read_file(path), doc_text(kRow, version));
    }
    EXPECT_TRUE(corrupt_copies(tmp.path()).empty());
}

TEST(PairDevicesFile, UnreadableFileIsAnErrorNotAQuarantine) {
    quarn_test::TempDir tmp;
    fs::create_directories(tmp.path() / "devices.json");
    auto doc = table::load(tmp.path() / "devices.json");
    EXPECT_FALSE(doc);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "devices.json"));
}

TEST(PairService, OpeningCreatesTheDocumentOnceAndKeepsIt) {
    pair_support::Rig rig("  Studio  ");
    const auto [id, name] = rig.service->core();
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(name, "Studio");
    auto doc = table::load(rig.folder / "devices.json");
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ((*doc)->core_id, id);
    auto reopened = service::PairService::open(rig.folder, {"Other", rig.clock, rig.entropy});
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->core().first, id);
    EXPECT_EQ((*reopened)->core().second, "Studio");
}

// A save that died leaves its fixed-name temporary (or a unique one) beside the devices file;
// the next open removes it and keeps the file and names not of ours.
TEST(PairService, OpeningSweepsTheTemporariesOfADeadSave) {
    pair_support::Rig rig;
    const std::string core_id = rig.service->core().first;
    for (const char* name :
         {"devices.json.tmp", "devices.json.0b0f6a52-9d3e-4c55-8f0e-2a7d4b6c1e90.tmp",
          "devices.json.bak"})
        quarn_test::write_file(rig.folder / name, "{");
    auto reopened = service::PairService::open(rig.folder, {"Other", rig.clock, rig.entropy});
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->core().first, core_id);
    EXPECT_FALSE(fs::exists(rig.folder / "devices.json.tmp"));
    EXPECT_FALSE(fs::exists(rig.folder / "devices.json.0b0f6a52-9d3e-4c55-8f0e-2a7d4b6c1e90.tmp"));
    EXPECT_TRUE(fs::exists(rig.folder / "devices.json.bak"));
}

TEST(PairService, ComputerNameIsTrimmedAndCutByCharacters) {
    struct Case {
        std::string given, stored;
    };
    const Case cases[] = {{std::string(40, 'a'), std::string(32, 'a')},
                          {"     ", ""},
                          {std::string(31, 'b') + "éz", std::string(31, 'b') + "é"}};
    for (const auto& c : cases) {
        pair_support::Rig rig(c.given);
        EXPECT_EQ(rig.service->core().second, c.stored);
    }
}

TEST(PairService, ForeignDevicesFileVersionStopsTheOpen) {
    quarn_test::TempDir tmp;
    fs::create_directories(tmp.path());
    quarn_test::write_file(tmp.path() / "devices.json", doc_text("", "2"));
    auto opened =
        service::PairService::open(tmp.path(), {"x", std::make_shared<pair_support::TestClock>(),
                                                std::make_shared<pair_support::TestEntropy>()});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "devices file version 2 is not supported by this build");
}

// A devices file far larger than any of ours fails the open as an unreadable one does, before
// any of it is read, and stays as it was: never set aside as damaged, never saved over.
TEST(PairService, AnOversizedDevicesFileStopsTheOpenAndIsKept) {
    quarn_test::TempDir tmp;
    quarn_test::make_sparse(tmp.path() / "devices.json");
    quarn_test::under_address_limit([&] {
        auto opened = service::PairService::open(tmp.path(),
                                                 {"x", std::make_shared<pair_support::TestClock>(),
                                                  std::make_shared<pair_support::TestEntropy>()});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().display(),
                  std::make_error_code(std::errc::file_too_large).message());
        EXPECT_EQ(fs::file_size(tmp.path() / "devices.json"), quarn_test::kOversizedBytes);
        EXPECT_TRUE(corrupt_copies(tmp.path()).empty());
    });
}

} // namespace
} // namespace table_test
