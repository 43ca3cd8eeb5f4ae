// Adapter downloads against real HTTPS servers on the loopback interface: every fault a hub can
// show (a wrong length, a truncated or altered body, a stall, a redirect, a missing file), the
// install of a curated offer, and what each failure leaves behind: no file and no record.
#include "adapter_files.hpp"

#include "net/test_client.hpp"
#include "quarn_adapters/download.hpp"
#include "quarn_adapters/http.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/expected.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn_adapters_test::download_test {
namespace {

namespace net = quarn_storage::testing::net;
namespace download = quarn_adapters::download;
using quarn_adapters::offers::OfferCatalog;
using quarn_contract::adapters::AdapterInstallProgress;

TEST(AdapterDownloadText, BasenameAndParseInt) {
    const std::vector<std::pair<std::string, std::string>> names{
        {"checkpoints/final/adapter_model.safetensors", "adapter_model.safetensors"},
        {"a/b/c/", "c"},
        {"plain", "plain"},
        {"///", ""},
    };
    for (const auto& [path, name] : names)
        EXPECT_EQ(download::basename(path), name) << path;
    const std::vector<std::pair<std::string, std::optional<double>>> numbers{
        {"  +42px", 42},     {"12abc", 12},         {"-5", -5},
        {"-", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
        {"0x1A", 0},         {"\u00a0\t7", 7},      {"99999999999999999999", 1e20},
    };
    for (const auto& [text, value] : numbers)
        EXPECT_EQ(download::js_parse_int(text), value) << text;
}

class AdapterDownload : public StoreFixture {
protected:
    std::shared_ptr<quarn_storage::http::client::HttpClient> client = net::test_https_client();
    quarn_adapters::http::HttpDownloadTransport transport{client, std::chrono::milliseconds(400)};
};

// A hub serving `files` by path; a path it does not know is a 404.
struct Hub {
    std::map<std::string, net::StubReply> files;
    net::StubServer server{[this](const net::StubRequest& r) {
                               const auto it = files.find(r.path);
                               if (it != files.end()) return it->second;
                               net::StubReply missing;
                               missing.status = 404;
                               return missing;
                           },
                           net::test_tls()};
    std::string url(const std::string& path) const { return server.base_url() + path; }
};

net::StubReply body(std::string bytes) {
    net::StubReply r;
    r.body = std::move(bytes);
    return r;
}

TEST_F(AdapterDownload, APinnedFileIsKeptOnlyWhenItsSizeAndDigestMatch) {
    const std::string bytes = std::string(200000, 'w');
    const auto digest = quarn_storage::hash::sha256_hex(bytes);
    struct Case {
        std::string name;
        std::function<void(net::StubReply&)> edit;
        std::optional<std::string> error; // none: accepted
        bool upper_case_digest;
    };
    const std::vector<Case> cases{
        {"whole", [](auto&) {}, std::nullopt, false},
        {"no length",
         [](auto& r) {
             r.framing = net::StubReply::Framing::Chunked;
             r.piece = 65536;
         },
         std::nullopt, false},
        {"trailing letters in the length",
         [](auto& r) {
             r.headers = {{"Content-Length", "200000abc"}};
         },
         std::nullopt, false},
        {"length of another size",
         [](auto& r) {
             r.headers = {{"Content-Length", "199999"}};
             r.body.pop_back();
         },
         "adapter download size does not match its reviewed record", false},
        // the HTTP client itself refuses such a head, as a browser's fetch does
        {"length that is no number",
         [](auto& r) {
             r.framing = net::StubReply::Framing::Chunked;
             r.headers = {{"Content-Length", "abc"}};
         },
         "fetch failed: Invalid Content-Length: value", false},
        {"one byte longer",
         [](auto& r) {
             r.framing = net::StubReply::Framing::Chunked;
             r.body += 'x';
         },
         "adapter download exceeds its reviewed size", false},
        {"truncated",
         [](auto& r) {
             r.framing = net::StubReply::Framing::Chunked;
             r.body.pop_back();
         },
         "adapter download does not match its reviewed hash", false},
        {"one byte altered", [](auto& r) { r.body[1000] = 'X'; },
         "adapter download does not match its reviewed hash", false},
        {"digest pinned in upper case", [](auto&) {},
         "adapter download does not match its reviewed hash", true},
        {"stalls after half the body", [](auto& r) { r.stall_after = 100000; },
         "This operation was aborted", false},
        {"missing", [](auto& r) { r.status = 404; }, "adapter download failed (HTTP 404)", false},
    };
    Hub hub;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/f" + std::to_string(n++);
        auto reply = body(bytes);
        c.edit(reply);
        hub.files[path] = reply;
        std::string pinned_digest = digest;
        if (c.upper_case_digest)
            for (auto& ch : pinned_digest)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::vector<std::uint64_t> seen;
        const auto target = dir.path() / ("target" + std::to_string(n));
        auto got = quarn_test::run_awaitable(download::download_adapter_file(
            transport, {hub.url(path), pinned_digest, bytes.size()}, target,
            [&](std::uint64_t received, std::uint64_t total) {
                EXPECT_EQ(total, bytes.size());
                seen.push_back(received);
            }));
        if (!c.error) {
            ASSERT_OK(got);
            EXPECT_EQ(*got, 200000u);
            EXPECT_EQ(quarn_test::read_file(target), bytes);
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), 200000u);
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().display(), *c.error);
        }
    }
}

TEST_F(AdapterDownload, SizesOutsideTheLimitsAreRefusedBeforeAnyRequest) {
    Hub hub;
    for (const std::uint64_t pinned : {std::uint64_t{0}, download::kMaxDownloadBytes + 1}) {
        auto got = quarn_test::run_awaitable(download::download_adapter_file(
            transport, {hub.url("/x"), std::string(64, 'a'), pinned}, dir.path() / "t", {}));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().display(), "adapter offer has an invalid or oversized file");
    }
    EXPECT_EQ(hub.server.request_count(), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "t"));
}

TEST_F(AdapterDownload, ARedirectIsFollowedAndAnExistingTargetIsNeverOverwritten) {
    Hub hub;
    const std::string bytes = "pinned bytes";
    net::StubReply moved;
    moved.status = 302;
    moved.headers = {{"Location", hub.url("/storage/blob")}};
    hub.files["/resolve/file"] = moved;
    hub.files["/storage/blob"] = body(bytes);
    const download::PinnedSource source{hub.url("/resolve/file"),
                                        quarn_storage::hash::sha256_hex(bytes), bytes.size()};
    const auto target = dir.path() / "adapter.safetensors";
    ASSERT_OK(
        quarn_test::run_awaitable(download::download_adapter_file(transport, source, target, {})));
    EXPECT_EQ(quarn_test::read_file(target), bytes);
    auto again =
        quarn_test::run_awaitable(download::download_adapter_file(transport, source, target, {}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), std::make_error_code(std::errc::file_exists).message());
    EXPECT_EQ(quarn_test::read_file(target), bytes);
}

const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

// One offer on the stub hub, its files given as (repository path, bytes).
std::string offer_json(const std::string& id, const std::string& format, const Hub& hub,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       bool installable = true) {
    quarn_json::Array list;
    std::uint64_t total = 0;
    for (const auto& [path, bytes] : files) {
        quarn_json::Object f;
        f["path"] = path;
        f["bytes"] = static_cast<std::uint64_t>(bytes.size());
        f["sha256"] = quarn_storage::hash::sha256_hex(bytes);
        f["url"] = hub.url("/maker/" + id + "/resolve/" + kRevision + "/" + path);
        list.push_back(f);
        total += bytes.size();
    }
    quarn_json::Object o;
    o["id"] = id;
    o["name"] = "Offer " + id;
    o["maker"] = "maker";
    o["description"] = "A style.";
    o["tags"] = quarn_json::Array{"bass"};
    o["format"] = format;
    o["bytes"] = total;
    o["sourceUrl"] = "https://example.org/" + id;
    o["sourceRevision"] = kRevision;
    o["claimedLicense"] = "MIT (publisher claim)";
    o["terms"] = "Read them.";
    o["claimedBaseModel"] = "ACE-Step 1.5";
    o["compatibility"] = "unverified";
    o["rights"] = "commercial-claim";
    o["requiresRiskAcknowledgement"] = true;
    o["installable"] = installable;
    o["lane"] = "community";
    o["download"] = quarn_json::Object{{"files", list}};
    return quarn_json::to_string(quarn_json::Value(o));
}

class AdapterInstall : public AdapterDownload {
protected:
    // Serves every file of the offer at its pinned address.
    void serve(Hub& hub, const std::string& id,
               const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [path, bytes] : files)
            hub.files["/maker/" + id + "/resolve/" + kRevision + "/" + path] = body(bytes);
    }

    std::expected<ImportedAdapterRecord, quarn_adapters::error::AdapterError>
    install(const OfferCatalog& catalog, const std::string& id, bool acknowledged = true) {
        return quarn_test::run_awaitable(download::install_adapter_offer(
            library, transport, catalog, id, acknowledged, work(),
            [this](const AdapterInstallProgress& p) { progress.push_back(p); }));
    }

    fs::path work() const { return dir.path() / "heavy"; }

    // Nothing of a failed install stays: no temporary folder, no managed file, no record.
    void expect_nothing_left() {
        EXPECT_TRUE(quarn_test::entries(work()).empty());
        EXPECT_TRUE(quarn_test::entries(root() / "items").empty());
        auto listed = quarn_test::run_awaitable(library.list());
        ASSERT_OK(listed);
        EXPECT_TRUE(listed->empty());
    }

    AdapterLibrary library = open();
    std::vector<AdapterInstallProgress> progress;
};

TEST_F(AdapterInstall, BuiltinOffersAreNotAvailableForInstallation) {
    auto catalog = OfferCatalog::builtin();
    ASSERT_TRUE(catalog);
    std::vector<std::string> ids{"unknown", "", "null"};
    for (const auto& o : (*catalog)->adapter_offers())
        ids.push_back(o.id);
    for (const auto& id : ids)
        for (const bool acknowledged : {false, true}) {
            auto r = quarn_test::run_awaitable(
                download::install_adapter_offer(library, transport, id, acknowledged, work(), {}));
            ASSERT_FALSE(r) << id;
            EXPECT_EQ(r.error().display(),
                      "This community style is not available for in-app installation");
        }
    EXPECT_FALSE(fs::exists(work()));
}

TEST_F(AdapterInstall, APeftOfferIsDownloadedVerifiedAndImported) {
    Hub hub;
    const std::vector<std::pair<std::string, std::string>> files{
        {"adapter_config.json", kConfig},
        {"checkpoints/final/adapter_model.safetensors", safetensors_bytes(70000)}};
    serve(hub, "warm-v1", files);
    auto catalog = OfferCatalog::from_json("[" + offer_json("warm-v1", "peft", hub, files) + "]",
                                           "[]", hub.server.base_url());
    ASSERT_OK(catalog);

    auto record = install(*catalog, "warm-v1");
    ASSERT_OK(record);
    EXPECT_EQ(record->format, quarn_contract::adapters::ImportedAdapterFormat::Peft);
    EXPECT_EQ(record->disclosure.details.display_name, "Offer warm-v1");
    EXPECT_EQ(record->disclosure.details.source_offer_id, "warm-v1");
    EXPECT_EQ(record->disclosure.details.source_revision, kRevision);
    EXPECT_EQ(record->disclosure.details.terms, "Read them.");
    EXPECT_GT(record->disclosure.acknowledged_at, 0);
    EXPECT_EQ(quarn_test::read_file(root() / "items" / record->id / "adapter_config.json"),
              kConfig);
    EXPECT_EQ(quarn_test::read_file(root() / "items" / record->id / "adapter_model.safetensors"),
              files[1].second);
    EXPECT_TRUE(quarn_test::entries(work()).empty());

    const std::uint64_t total = kConfig.size() + files[1].second.size();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().received, kConfig.size());
    EXPECT_EQ(progress.back().received, total);
    for (const auto& p : progress) {
        EXPECT_EQ(p.offer_id, "warm-v1");
        EXPECT_EQ(p.total, total);
    }
}

TEST_F(AdapterInstall, EveryFaultLeavesNoFileAndNoRecord) {
    Hub hub;
    const std::string weights = safetensors_bytes(5000);
    struct Case {
        std::string name;
        std::string format;
        std::vector<std::pair<std::string, std::string>> files;
        std::function<void(Hub&, const std::string& id)> spoil;
        std::string error;
        bool acknowledged = true;
    };
    const auto at = [](const std::string& id, const std::string& path) {
        return "/maker/" + id + "/resolve/" + kRevision + "/" + path;
    };
    const std::vector<Case> cases{
        {"not acknowledged",
         "safetensors",
         {{"w.safetensors", weights}},
         {},
         "style disclosure must be acknowledged",
         false},
        {"config in a single-file offer",
         "safetensors",
         {{"adapter_config.json", kConfig}},
         {},
         "adapter offer contains an unsupported file"},
        {"another kind of file",
         "peft",
         {{"notes.txt", "x"}},
         {},
         "adapter offer contains an unsupported file"},
        {"two weights files",
         "peft",
         {{"a.safetensors", weights}, {"b.safetensors", weights}},
         {},
         "adapter offer contains duplicate files"},
        {"missing on the hub",
         "safetensors",
         {{"w.safetensors", weights}},
         [&](Hub& h, const std::string& id) { h.files.erase(at(id, "w.safetensors")); },
         "adapter download failed (HTTP 404)"},
        {"altered second file",
         "peft",
         {{"adapter_config.json", kConfig}, {"m.safetensors", weights}},
         [&](Hub& h, const std::string& id) { h.files[at(id, "m.safetensors")].body[100] ^= 1; },
         "adapter download does not match its reviewed hash"},
        {"truncated",
         "safetensors",
         {{"w.safetensors", weights}},
         [&](Hub& h, const std::string& id) {
             auto& r = h.files[at(id, "w.safetensors")];
             r.framing = net::StubReply::Framing::Chunked;
             r.body.resize(r.body.size() - 10);
         },
         "adapter download does not match its reviewed hash"},
        {"stalled",
         "safetensors",
         {{"w.safetensors", weights}},
         [&](Hub& h, const std::string& id) { h.files[at(id, "w.safetensors")].stall_after = 10; },
         "This operation was aborted"},
        {"pinned bytes that are no adapter",
         "safetensors",
         {{"w.safetensors", "not weights"}},
         {},
         "this adapter file is not valid safetensors: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "o" + std::to_string(n++);
        serve(hub, id, c.files);
        if (c.spoil) c.spoil(hub, id);
        auto catalog = OfferCatalog::from_json("[" + offer_json(id, c.format, hub, c.files) + "]",
                                               "[]", hub.server.base_url());
        ASSERT_OK(catalog);
        auto r = install(*catalog, id, c.acknowledged);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display().substr(0, c.error.size()), c.error);
        expect_nothing_left();
    }
}

} // namespace
} // namespace quarn_adapters_test::download_test
