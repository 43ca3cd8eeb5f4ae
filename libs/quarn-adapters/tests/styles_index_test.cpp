// The community trainings index against a real HTTPS server on the loopback interface, signed at
// test time with a throwaway Ed25519 key: verification, the strict reader, the 15-minute memory
// copy, the verified disk copy when the network fails, the view's marks and the download of one
// training into the library.
#include "adapter_files.hpp"

#include "net/test_client.hpp"
#include "quarn_adapters/http.hpp"
#include "quarn_adapters/styles.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/ed25519.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_trust/catalog/verify.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace quarn_adapters_test::styles_index_test {
namespace {

namespace net = quarn_storage::testing::net;
namespace styles = quarn_adapters::styles;
namespace ti = quarn_adapters::styles::trainings_index;
using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

const std::string kInstallId = "install-1234";

// A trainings service: the index, its signature and the training files, each replaceable.
struct Service {
    std::mutex mutex;
    std::map<std::string, net::StubReply> files;
    net::StubServer server{[this](const net::StubRequest& r) {
                               std::lock_guard lock(mutex);
                               const auto it = files.find(r.path);
                               if (it != files.end()) return it->second;
                               net::StubReply missing;
                               missing.status = 404;
                               return missing;
                           },
                           net::test_tls()};
    void put(const std::string& path, std::string bytes) {
        std::lock_guard lock(mutex);
        net::StubReply r;
        r.body = std::move(bytes);
        files[path] = std::move(r);
    }
    void down() {
        std::lock_guard lock(mutex);
        files.clear();
    }
    std::string base() const { return server.base_url() + "/idx"; }
    std::string prefix() const { return server.base_url() + "/files/"; }
};

Object training(const std::string& id, const Service& service, const std::string& weights,
                const std::string& origin = std::string(64, 'e')) {
    Object f;
    f["name"] = "adapter_model.safetensors";
    f["sha256"] = quarn_storage::hash::sha256_hex(weights);
    f["url"] = service.prefix() + id + ".safetensors";
    f["bytes"] = static_cast<std::uint64_t>(weights.size());
    Object e;
    e["id"] = id;
    e["name"] = "Style " + id;
    e["version"] = 2;
    e["categories"] = Array{"texture"};
    e["tags"] = Array{"warm"};
    e["bytes"] = static_cast<std::uint64_t>(weights.size());
    e["sha256"] = std::string(64, 'a');
    e["files"] = Array{f};
    e["previewUrl"] = nullptr;
    e["createdAt"] = "2026-01-01";
    e["updatedAt"] = "2026-01-02";
    e["downloadCount"] = 3;
    e["minAppVersion"] = nullptr;
    e["originHash"] = origin;
    return e;
}

std::string index_text(const Array& trainings, Value schema = Value(1)) {
    Object o;
    o["schema"] = schema;
    o["generatedAt"] = "2026-01-03";
    o["trainings"] = trainings;
    return quarn_json::to_string(Value(o));
}

class StylesIndexTest : public StoreFixture {
protected:
    void publish(const std::string& index) {
        service.put("/idx/index.json", index);
        service.put("/idx/index.json.sig", "  " + signer.sign_base64(index) + "\n");
    }

    styles::StylesIndexConfig config() {
        styles::StylesIndexConfig c;
        c.root = dir.path() / "heavy";
        c.base = service.base();
        c.file_prefix = service.prefix();
        c.install_id = kInstallId;
        c.fetcher = std::make_shared<quarn_adapters::http::HttpIndexFetcher>(client);
        c.verifier = [pem = signer.pem()](std::string_view doc, std::string_view sig) {
            return quarn_trust::catalog::verify::verify_catalog_signature(doc, sig, pem);
        };
        c.clock = [clock = clock] { return clock->load(); };
        return c;
    }

    std::string error_text(const auto& r) { return r ? "(ok)" : r.error().display(); }

    quarn_test::TestSigner signer;
    Service service;
    std::shared_ptr<quarn_storage::http::client::HttpClient> client = net::test_https_client();
    std::shared_ptr<std::atomic<std::int64_t>> clock =
        std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    const std::string weights = safetensors_bytes(3000);
};

TEST_F(StylesIndexTest, AVerifiedIndexIsCachedAndServedFromMemoryForFifteenMinutes) {
    publish(index_text(Array{training("tr-0123456789abcdef", service, weights)}));
    styles::StylesIndex index(config());
    auto first = quarn_test::run_awaitable(index.load_index(false));
    ASSERT_OK(first);
    EXPECT_FALSE(first->from_cache);
    ASSERT_EQ(first->index->trainings.size(), 1u);
    const auto cache = styles::StylesIndex::cache_dir(index.config());
    EXPECT_EQ(quarn_test::entries(cache),
              (std::vector<std::string>{"index.json", "index.json.sig"}));
    const auto fetches = service.server.request_count();

    *clock += 899'999;
    ASSERT_OK(quarn_test::run_awaitable(index.load_index(false)));
    EXPECT_EQ(service.server.request_count(), fetches);
    ASSERT_OK(quarn_test::run_awaitable(index.load_index(true)));
    EXPECT_EQ(service.server.request_count(), fetches + 2);
    *clock += 900'000;
    ASSERT_OK(quarn_test::run_awaitable(index.load_index(false)));
    EXPECT_EQ(service.server.request_count(), fetches + 4);

    // The network goes: a new client falls back to the verified disk copy, and keeps it.
    service.down();
    styles::StylesIndex offline(config());
    auto cached = quarn_test::run_awaitable(offline.styles_index_view(open(), false));
    ASSERT_OK(cached);
    EXPECT_TRUE(cached->from_cache);
    ASSERT_EQ(cached->entries.size(), 1u);
    const auto asked = service.server.request_count();
    ASSERT_OK(quarn_test::run_awaitable(offline.load_index(false)));
    EXPECT_EQ(service.server.request_count(), asked);

    // A tampered disk copy counts as none.
    quarn_test::write_file(cache / "index.json",
                           index_text(Array{training("tr-ffffffffffffffff", service, weights)}));
    styles::StylesIndex tampered(config());
    auto unreachable = quarn_test::run_awaitable(tampered.load_index(false));
    EXPECT_EQ(error_text(unreachable), "the community trainings index is unreachable");
}

TEST_F(StylesIndexTest, WhatTheIndexMustBe) {
    const auto good = training("tr-0123456789abcdef", service, weights);
    struct Case {
        std::string name;
        std::function<std::string()> document;
        std::string error;
    };
    const auto with = [&](std::function<void(Object&)> edit) {
        return [=, this] {
            Object e = good;
            edit(e);
            return index_text(Array{e});
        };
    };
    const std::vector<Case> cases{
        {"schema 2", [&] { return index_text(Array{good}, Value(2)); },
         "trainings index has an unknown schema"},
        {"no generatedAt", [] { return std::string(R"({"schema":1,"trainings":[]})"); },
         "trainings index has an unknown schema"},
        {"not JSON", [] { return std::string("{"); }, "trainings index is not valid JSON: "},
        {"oversized", [] { return std::string(ti::kMaxIndexBytes + 1, ' '); },
         "trainings index is oversized"},
        {"previewUrl missing", with([](Object& e) { e.erase("previewUrl"); }),
         "trainings index entries are invalid"},
        {"category in capitals", with([](Object& e) { e["categories"] = Array{"Texture"}; }),
         "trainings index entries are invalid"},
        {"file outside the file prefix", with([](Object& e) {
             e["files"].as_array()[0].as_object()["url"] = "https://elsewhere.test/x.safetensors";
         }),
         "trainings index entries are invalid"},
        {"id of another form", with([](Object& e) { e["id"] = "tr-0123"; }),
         "trainings index entries are invalid"},
        {"tag of 49 units", with([](Object& e) { e["tags"] = Array{std::string(49, 't')}; }),
         "trainings index entries are invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = c.document();
        auto r = ti::verify_trainings_index(text, signer.sign_base64(text), config().verifier,
                                            service.prefix());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display().substr(0, c.error.size()), c.error);
    }
    // Exactly 4 MiB with trailing spaces is read; bytes below 1 are shown as 0.
    auto negative = good;
    negative["bytes"] = -5;
    auto text = index_text(Array{negative});
    text.resize(ti::kMaxIndexBytes, ' ');
    auto read = ti::verify_trainings_index(text, signer.sign_base64(text), config().verifier,
                                           service.prefix());
    ASSERT_OK(read);
    EXPECT_EQ(read->trainings.front().bytes, -5);
    // A signature by another key, or of other bytes, refuses the index before it is read.
    quarn_test::TestSigner stranger;
    for (const auto& sig : {stranger.sign_base64(text), signer.sign_base64(text + " ")}) {
        auto refused = ti::verify_trainings_index(text, sig, config().verifier, service.prefix());
        EXPECT_EQ(error_text(refused), "trainings index signature verification failed");
    }
    EXPECT_EQ(styles::styles_progress("x", 1, 3).percent, 33u);
    EXPECT_EQ(styles::styles_progress("x", 29, 100).percent, 28u);
    EXPECT_EQ(styles::styles_progress("x", 0, 0).percent, 0u);
}

TEST_F(StylesIndexTest, ATrainingDownloadsIntoTheLibraryAndTheViewMarksIt) {
    const auto mine = ti::origin_hash_of(kInstallId);
    const auto other = safetensors_bytes(2000, 'o');
    auto negative = training("tr-00000000000000aa", service, other);
    negative["bytes"] = -5;
    negative["downloadCount"] = -1;
    publish(index_text(Array{training("tr-0123456789abcdef", service, weights, mine), negative,
                             [&] {
                                 auto e = training("tr-00000000000000bb", service, weights);
                                 e["files"].as_array()[0].as_object()["name"] = "notes.txt";
                                 return e;
                             }(),
                             training("tr-00000000000000cc", service, weights)}));
    service.put("/files/tr-0123456789abcdef.safetensors", weights);
    {
        // Served one byte short, with no length announced before the body.
        std::lock_guard lock(service.mutex);
        auto& short_reply = service.files["/files/tr-00000000000000cc.safetensors"];
        short_reply.body = weights.substr(0, weights.size() - 1);
        short_reply.framing = net::StubReply::Framing::Chunked;
    }
    styles::StylesIndex index(config());
    quarn_adapters::http::HttpDownloadTransport transport(client, std::chrono::milliseconds(400));
    auto lib = open();

    auto before = quarn_test::run_awaitable(index.styles_index_view(lib, false));
    ASSERT_OK(before);
    ASSERT_EQ(before->entries.size(), 4u);
    EXPECT_TRUE(before->entries[0].yours);
    EXPECT_FALSE(before->entries[1].yours);
    EXPECT_EQ(before->entries[1].bytes, 0u);
    EXPECT_EQ(before->entries[1].download_count, 0u);
    EXPECT_FALSE(before->entries[0].installed_adapter_id);
    EXPECT_EQ(before->fetched_at, clock->load());

    std::vector<quarn_contract::styles::StylesDownloadProgress> progress;
    auto record = quarn_test::run_awaitable(index.download_style_from_index(
        lib, transport, "tr-0123456789abcdef", [&](const auto& p) { progress.push_back(p); }));
    ASSERT_OK(record);
    EXPECT_EQ(record->disclosure.details.origin, quarn_contract::adapters::AdapterOrigin::Yours);
    EXPECT_EQ(record->disclosure.details.training_id, "tr-0123456789abcdef");
    EXPECT_EQ(record->disclosure.details.training_version, 2u);
    EXPECT_EQ(record->disclosure.details.claimed_base_model, "ACE-Step 1.5");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().received, weights.size());
    EXPECT_EQ(progress.back().percent, 100u);
    EXPECT_EQ(quarn_test::entries(dir.path() / "heavy"), std::vector<std::string>{"cache"});

    auto after = quarn_test::run_awaitable(index.styles_index_view(lib, false));
    ASSERT_OK(after);
    EXPECT_EQ(after->entries[0].installed_adapter_id, record->id);

    // Failures leave no folder and no new record.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"tr-ffffffffffffffff", "that training is no longer in the community index"},
        {"tr-00000000000000bb", "this training publishes no adapter file"},
        {"tr-00000000000000aa", "adapter download failed (HTTP 404)"},
        {"tr-00000000000000cc", "adapter download does not match its reviewed hash"},
    };
    for (const auto& [id, text] : refused) {
        auto r = quarn_test::run_awaitable(index.download_style_from_index(lib, transport, id, {}));
        EXPECT_EQ(error_text(r), text) << id;
        EXPECT_EQ(quarn_test::entries(dir.path() / "heavy"), std::vector<std::string>{"cache"});
    }
    auto listed = quarn_test::run_awaitable(lib.list());
    ASSERT_OK(listed);
    EXPECT_EQ(listed->size(), 1u);
}

} // namespace
} // namespace quarn_adapters_test::styles_index_test
