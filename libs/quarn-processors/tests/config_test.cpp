// Errors of the processor library, the configuration's canonical text and hash, and the clock.
#include "quarn_processors/config.hpp"
#include "quarn_processors/errors.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_sidecar/transport/error.hpp"
#include "quarn_storage/hash.hpp"

#include <gtest/gtest.h>

namespace config_test {

namespace {

using namespace quarn_processors;
using config::canonical_json;
using config::ProcessorConfig;
using errors::ProcessorError;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;

quarn_json::Value parse(std::string_view text) {
    return quarn_json::parse(text).value();
}

TEST(ProcessorErrorTest, DisplayIsTheMessageAlone) {
    EXPECT_EQ(
        ProcessorError::failure("invalid_response", "processor returned an invalid error", false)
            .display(),
        "processor returned an invalid error");
    EXPECT_EQ(ProcessorError::message("processor sidecar HTTP 500").display(),
              "processor sidecar HTTP 500");
    const auto io = ProcessorError::from_io(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(io.kind(), ProcessorError::Kind::Io);
    EXPECT_EQ(io.display(), std::make_error_code(std::errc::permission_denied).message());
    const quarn_sidecar::transport::TransportError not_running(
        quarn_sidecar::transport::TransportError::NotRunning{"vx.test.p"});
    const auto t = ProcessorError::from_transport(not_running);
    EXPECT_EQ(t.kind(), ProcessorError::Kind::Message);
    EXPECT_EQ(t.display(), "no running sidecar for vx.test.p");
}

TEST(ProcessorErrorTest, StoredRecordKeepsAFailureAndHidesHostErrors) {
    const auto failure = ProcessorError::failure("decode_failed", "bad header", false);
    EXPECT_EQ(errors::processor_error(failure, true),
              (quarn_contract::sdk_types::ProcessorErrorV1{"decode_failed", "bad header", false}));
    const auto host = ProcessorError::message("processor sidecar HTTP 500");
    EXPECT_EQ(errors::processor_error(host, true),
              (quarn_contract::sdk_types::ProcessorErrorV1{
                  "host_error", "processor host could not complete analysis", true}));
    EXPECT_FALSE(errors::processor_error(ProcessorError::io("disk full"), false).retryable);
}

TEST(CanonicalJsonTest, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"key-detect":{"b":1,"a":[true,null,0.5]},"bpm-detect":{}})",
         R"({"bpm-detect":{},"key-detect":{"a":[true,null,0.5],"b":1}})"},
        {"2", "2"},
        {"2.0", "2"},
        {"2e0", "2"},
        {"-0.0", "0"},
        {"-5", "-5"},
        {"1e21", "1e+21"},
        {"18446744073709551615", "18446744073709551615"},
        {R"("line\nand\ttab")", R"("line\nand\ttab")"},
        {"\"\\u0001\"", "\"\\u0001\""},
        {"\"é/\"", "\"é/\""},
        {"[]", "[]"},
        {"{}", "{}"},
        // U+1F600 (D83D DE00) sorts before U+FF01 although its UTF-8 bytes are larger.
        {"{\"\xEF\xBC\x81\":1,\"\xF0\x9F\x98\x80\":2}",
         "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\x81\":1}"},
        {R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(canonical_json(parse(in)), want) << in;
}

TEST(ConfigHashTest, EmptyAndEqualNumbers) {
    EXPECT_EQ(config::processor_config_hash({}),
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    ProcessorConfig a{{ProcessorAnalysisCapability::BpmDetect, parse(R"({"x":2})").get_object()}};
    ProcessorConfig b{{ProcessorAnalysisCapability::BpmDetect, parse(R"({"x":2.0})").get_object()}};
    ProcessorConfig c{{ProcessorAnalysisCapability::BpmDetect, parse(R"({"x":3})").get_object()}};
    EXPECT_EQ(config::processor_config_hash(a), config::processor_config_hash(b));
    EXPECT_NE(config::processor_config_hash(a), config::processor_config_hash(c));
    EXPECT_EQ(config::processor_config_hash(a),
              quarn_storage::hash::sha256_hex(std::string_view(R"({"bpm-detect":{"x":2}})")));
}

TEST(DateNowTest, ReadsTheSystemClockInMilliseconds) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto now = date_now();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

} // namespace

} // namespace config_test
