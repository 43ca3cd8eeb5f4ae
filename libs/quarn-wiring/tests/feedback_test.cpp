// The diagnostics channels over a real Core server, in both forms: without a diagnostics service
// (the data folder's files only, no uploads) and with the Core's service uploading to a loopback
// stub of the diagnostics service, its report built from the Core's bundle source. The source is
// also checked on its own: a graphics tool run as a real child process, the machine's figures,
// the sidecar health and the plug-in store's failure.
#include "quarn_core/wiring/diagnostics.hpp"
#include "quarn_core/wiring/feedback.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_jobs_test/machine_fakes.hpp"
#include "wiring_support.hpp"

#include "quarn_storage/diag.hpp"
#include "quarn_storage/http/client.hpp"

#include "net/stub_server.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <mutex>

namespace feedback_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_core::wiring;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;

const std::string kOff = "diagnostics are off \xE2\x80\x94 turn them on in Settings first";
const std::string kNoUploads = "Diagnostics uploads are not available in this build.";

std::string gunzip(const std::string& gz) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string result;
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        result.append(out.data(), out.size() - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return result;
}

// The diagnostics service's stand-in: un-gzips every upload and answers what the test chose.
class UploadService {
public:
    UploadService()
        : server_([this](const quarn_storage::testing::net::StubRequest& r) {
              std::lock_guard lock(mutex_);
              encodings_.push_back(r.header("content-type").value_or("") + " " +
                                   r.header("content-encoding").value_or(""));
              auto parsed = quarn_json::parse(gunzip(r.body));
              uploads_.push_back(parsed ? *parsed : Value(nullptr));
              return reply_;
          }) {
        answer(200, R"({"ok":true,"ref":"diag-00aa11"})");
    }
    void answer(unsigned status, std::string body) {
        std::lock_guard lock(mutex_);
        reply_ = {};
        reply_.status = status;
        reply_.body = std::move(body);
    }
    std::string url() const { return server_.base_url() + "/v1/diag.php"; }
    std::vector<Value> uploads() {
        std::lock_guard lock(mutex_);
        return uploads_;
    }
    std::vector<std::string> encodings() {
        std::lock_guard lock(mutex_);
        return encodings_;
    }

private:
    std::mutex mutex_;
    std::vector<Value> uploads_;
    std::vector<std::string> encodings_;
    quarn_storage::testing::net::StubReply reply_;
    quarn_storage::testing::net::StubServer server_;
};

class Feedback : public ::testing::Test {
protected:
    Feedback()
        : host(std::make_shared<quarn_jobs_test::FixedHost>(8, 17179869184)),
          facts(quarn_jobs_test::facts_over(host)) {
        fs::create_directories(data());
    }
    ~Feedback() override {
        // The service's tasks run on the server's run time: drop it first.
        service.reset();
    }

    fs::path data() const { return dir.path() / "data"; }
    deps::SliceDeps bundle() {
        auto d = deps::SliceDeps::create(data(), identity::ShellIdentity("Quarn", "1.4.0", true),
                                         core.bus(), core.rt.executor());
        d.host_facts = facts;
        return d;
    }
    void wire_profile() { ASSERT_TRUE(feedback::register_from(core.registry(), bundle())); }
    // The Core's service over the fixed machine, uploading to the stub.
    void wire_service() {
        logger = quarn_storage::logger::Logger::create(data(), false);
        auto client = quarn_storage::http::client::HttpClient::create();
        ASSERT_TRUE(client);
        auto d = bundle();
        auto source = std::make_shared<quarn_jobs::diagnostics::CoreBundleSource>(
            diagnostics::report_services(d), host, std::make_shared<quarn_jobs_test::NoTools>(),
            "6.1.0-test");
        const std::string url = uploads.url();
        service = quarn_storage::diag::Diagnostics::create(
            core.rt.executor(), data(), [url]() -> std::optional<std::string> { return url; },
            logger, std::make_shared<quarn_storage::diag::HttpDiagTransport>(*client), source);
        quarn_storage::diag::Diagnostics::init(service);
        d.diagnostics = service;
        ASSERT_TRUE(feedback::register_from(core.registry(), d));
    }
    void set_level_file(std::string_view text) {
        quarn_test::write_file(data() / "diag-level", std::string(text));
    }
    std::string level_file() { return quarn_test::read_file(data() / "diag-level"); }

    quarn_test::TempDir dir;
    std::shared_ptr<quarn_jobs_test::FixedHost> host;
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts;
    UploadService uploads;
    quarn_wiring_test::CoreServer core;
    std::shared_ptr<quarn_storage::logger::Logger> logger;
    std::shared_ptr<quarn_storage::diag::Diagnostics> service;
};

// ---- without a diagnostics service ----------------------------------------------------------

TEST_F(Feedback, WithoutALevelFileEverythingIsOff) {
    wire_profile();
    EXPECT_EQ(data_of(core.call("diag:getLevel")), Value("off"));
    EXPECT_EQ(error_of(core.call("diag:send")), kOff);
    EXPECT_EQ(data_of(core.call("feedback:last-diag-ref")), Value(nullptr));
}

TEST_F(Feedback, TheLevelFileIsReadTrimmedAndExactly) {
    wire_profile();
    const std::pair<const char*, const char*> cases[] = {
        {"verbose\n", "verbose"}, {"  errors ", "errors"},   {"Verbose", "off"}, {"", "off"},
        {"loud", "off"},          {"errors\nverbose", "off"}};
    for (const auto& [text, level] : cases) {
        set_level_file(text);
        EXPECT_EQ(data_of(core.call("diag:getLevel")), Value(level)) << text;
    }
}

TEST_F(Feedback, SettingTheLevelWritesTheWordAndOtherValuesAreRefused) {
    wire_profile();
    EXPECT_EQ(data_of(core.call("diag:setLevel", R"(["verbose"])")), Value(nullptr));
    EXPECT_EQ(level_file(), "verbose");
    EXPECT_EQ(data_of(core.call("diag:setLevel", R"(["ERRORS"])")), Value(nullptr));
    EXPECT_EQ(level_file(), "off");
    EXPECT_EQ(data_of(core.call("diag:setLevel", R"(["errors"])")), Value(nullptr));
    for (const char* args : {"[2]", "[null]", "[]", "[true]", R"([["verbose"]])"}) {
        EXPECT_EQ(error_of(core.call("diag:setLevel", args)), "level is invalid") << args;
        EXPECT_EQ(level_file(), "errors") << args;
    }
    EXPECT_EQ(data_of(core.call("diag:getLevel")), Value("errors"));
    // Not off, but this form cannot upload.
    EXPECT_EQ(error_of(core.call("diag:send", R"(["please look"])")), kNoUploads);
}

TEST_F(Feedback, ALevelThatCannotBeStoredIsReported) {
    wire_profile();
    // A folder with something in it where the level file goes: it cannot be replaced.
    fs::create_directories(data() / "diag-level" / "kept");
    const std::string error = error_of(core.call("diag:setLevel", R"(["verbose"])"));
    EXPECT_TRUE(error.starts_with("could not save the diagnostics level: ")) << error;
    EXPECT_TRUE(fs::is_directory(data() / "diag-level" / "kept"));
    EXPECT_EQ(data_of(core.call("diag:getLevel")), Value("off"));
}

TEST_F(Feedback, TheLastReferenceMustHaveTheReferenceShape) {
    wire_profile();
    const std::pair<const char*, Value> cases[] = {{"diag-00aa11\n", Value("diag-00aa11")},
                                                   {"diag-00AA11", Value(nullptr)},
                                                   {"diag-0a1", Value(nullptr)},
                                                   {"ref-00aa11", Value(nullptr)}};
    for (const auto& [text, expected] : cases) {
        quarn_test::write_file(data() / "diag-last-ref", text);
        EXPECT_EQ(data_of(core.call("feedback:last-diag-ref")), expected) << text;
    }
    EXPECT_EQ(feedback::last_diag_ref(bundle()), std::nullopt);
}

TEST_F(Feedback, ANoteThatIsNotTextIsRefusedFirst) {
    wire_profile();
    set_level_file("verbose");
    EXPECT_EQ(error_of(core.call("diag:send", "[42]")), "note is invalid");
    EXPECT_EQ(error_of(core.call("diag:send", R"([{"a":1}])")), "note is invalid");
    EXPECT_EQ(error_of(core.call("diag:send", "[null]")), kNoUploads);
}

// ---- with the Core's diagnostics service ------------------------------------------------------

TEST_F(Feedback, AReportIsBuiltFromTheCoresFactsAndUploaded) {
    quarn_core::host::testing::install_pack(
        data() / "plugins",
        quarn_core::host::testing::PackSpec("vx.quarn.engine.a").kind_("engine"));
    set_level_file("verbose");
    wire_service();
    const Value sent = data_of(core.call("diag:send", R"(["it skipped"])"));
    EXPECT_EQ(quarn_json::to_string(sent), R"({"ref":"diag-00aa11"})");
    EXPECT_EQ(data_of(core.call("feedback:last-diag-ref")), Value("diag-00aa11"));
    EXPECT_EQ(quarn_test::read_file(data() / "diag-last-ref"), "diag-00aa11");

    const auto all = uploads.uploads();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(uploads.encodings()[0], "application/gzip gzip");
    const Value& report = all[0];
    EXPECT_EQ(report.at("schema"), Value(1));
    EXPECT_EQ(report.at("level"), Value("verbose"));
    EXPECT_EQ(report.at("note"), Value("it skipped"));
    EXPECT_EQ(quarn_json::to_string(report.at("app")),
              R"({"version":"1.4.0","electron":"unknown","chrome":"unknown","node":"unknown",)"
              R"("platform":"linux","arch":"x64"})");
    EXPECT_EQ(quarn_json::to_string(report.at("system")),
              R"({"osRelease":"6.1.0-test","cpu":"Test CPU","cores":8,"ramGB":16,"gpu":""})");
    ASSERT_EQ(report.at("plugins").as_array().size(), 1u);
    EXPECT_EQ(report.at("plugins").as_array()[0].at("id"), Value("vx.quarn.engine.a"));
    EXPECT_EQ(report.at("health"), Value(quarn_json::Object{}));
}

TEST_F(Feedback, AtTheErrorsLevelTheNoteIsOmitted) {
    set_level_file("errors");
    wire_service();
    ASSERT_TRUE(data_of(core.call("diag:send", R"(["my secret song"])")).is_object());
    ASSERT_EQ(uploads.uploads().size(), 1u);
    EXPECT_EQ(uploads.uploads()[0].at("note"), Value("<omitted>"));
}

TEST_F(Feedback, AnEmptyNoteIsLeftOutAtVerbose) {
    set_level_file("verbose");
    wire_service();
    ASSERT_TRUE(data_of(core.call("diag:send", R"([""])")).is_object());
    ASSERT_EQ(uploads.uploads().size(), 1u);
    EXPECT_FALSE(uploads.uploads()[0].as_object().contains("note"));
}

TEST_F(Feedback, TheServicesAnswersBecomeTheReplies) {
    set_level_file("errors");
    wire_service();
    quarn_test::write_file(data() / "diag-last-ref", "diag-abcdef");
    const std::pair<std::pair<unsigned, const char*>, const char*> cases[] = {
        {{503, "{}"}, "upload failed: HTTP 503"},
        {{200, "[]"}, "upload response was not JSON: not an object"},
        {{200, R"({"ok":true,"ref":""})"}, "upload rejected"},
        {{200, R"({"ok":false,"error":5})"}, "5"},
        {{200, R"({"ok":0,"ref":"diag-123456"})"}, "upload rejected"},
    };
    for (const auto& [reply, text] : cases) {
        uploads.answer(reply.first, reply.second);
        EXPECT_EQ(error_of(core.call("diag:send")), text) << reply.second;
    }
    uploads.answer(200, "not json");
    EXPECT_TRUE(error_of(core.call("diag:send")).starts_with("upload response was not JSON: "));
    // A reference of another shape is answered but not remembered.
    uploads.answer(200, R"({"ok":1,"ref":"short"})");
    EXPECT_EQ(data_of(core.call("diag:send")).at("ref"), Value("short"));
    EXPECT_EQ(data_of(core.call("feedback:last-diag-ref")), Value("diag-abcdef"));
}

TEST_F(Feedback, TheServiceFormStoresTheLevel) {
    wire_service();
    EXPECT_EQ(data_of(core.call("diag:getLevel")), Value("off"));
    EXPECT_EQ(error_of(core.call("diag:send")), kOff);
    EXPECT_TRUE(uploads.uploads().empty());
    EXPECT_EQ(data_of(core.call("diag:setLevel", R"(["errors"])")), Value(nullptr));
    EXPECT_EQ(level_file(), "errors");
    EXPECT_EQ(error_of(core.call("diag:setLevel", "[7]")), "level is invalid");
    EXPECT_EQ(data_of(core.call("diag:getLevel")), Value("errors"));
    fs::remove(data() / "diag-level");
    fs::create_directories(data() / "diag-level" / "kept");
    EXPECT_TRUE(error_of(core.call("diag:setLevel", R"(["off"])"))
                    .starts_with("could not save the diagnostics level: "));
}

TEST_F(Feedback, AStoreThatCannotListItsPacksFailsTheSend) {
    set_level_file("errors");
    // A file where the plug-ins folder goes.
    quarn_test::write_file(data() / "plugins", "not a folder");
    wire_service();
    const std::string error = error_of(core.call("diag:send"));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(uploads.uploads().empty());
}

// ---- the report source over the bundle ----------------------------------------------------------

// The report's own facts are quarn-jobs' (diagnostics_test.cpp); here what it reads of the bundle.
using Source = Feedback;

TEST_F(Source, TheRuntimeVersionsAreThoseRecordedAtStart) {
    auto d = bundle();
    d.identity.runtime.node = "20.11.1";
    d.identity.live->set("0.9.1", "126.0");
    quarn_jobs::diagnostics::CoreBundleSource source(
        diagnostics::report_services(d), host, std::make_shared<quarn_jobs_test::NoTools>(), "");
    const auto collected = core.rt.run([&] { return source.collect(); });
    ASSERT_TRUE(collected) << collected.error();
    const auto app = collected->app;
    EXPECT_EQ(app.at("node"), Value("20.11.1"));
    // A shell hello does not change what a report says of the Core.
    EXPECT_EQ(app.at("electron"), Value("unknown"));
    EXPECT_EQ(app.at("chrome"), Value("unknown"));
}

} // namespace

} // namespace feedback_test
