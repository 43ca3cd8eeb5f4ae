#include "quarn_adapters/error.hpp"
#include "quarn_adapters/library.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace library_document_test {

namespace {

using namespace quarn_adapters;
using quarn_contract::adapters::ImportedAdapterFile;
using quarn_contract::adapters::ImportedAdapterFormat;
using quarn_json::Value;

const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');
const std::string kHexC(64, 'c');

TEST(AdapterIdentity, DigestOfFormatAndFiles) {
    const std::vector<ImportedAdapterFile> files{{"adapter_model.safetensors", kHexB, 100},
                                                 {"adapter_config.json", kHexC, 50}};
    using namespace std::string_literals;
    const std::string input = "quarn-adapter-v1:peft\0"s + "adapter_model.safetensors\0"s + kHexB +
                              "\0"s + "100\0"s + "adapter_config.json\0"s + kHexC + "\0"s + "50\0"s;
    const std::string digest = quarn_contract::digest::sha256_hex(input);
    EXPECT_EQ(library::identity_sha256(ImportedAdapterFormat::Peft, files), digest);
    const std::string id = library::record_id(ImportedAdapterFormat::Peft, files);
    EXPECT_EQ(id, "peft-" + digest);
    EXPECT_EQ(id.size(), 69u);
    EXPECT_TRUE(error::is_record_id(id));

    // the format and every file field take part; nothing else does
    EXPECT_NE(library::record_id(ImportedAdapterFormat::Safetensors, files).substr(12),
              id.substr(5));
    auto swapped = files;
    std::swap(swapped[0], swapped[1]);
    EXPECT_NE(library::record_id(ImportedAdapterFormat::Peft, swapped), id);
    auto resized = files;
    resized[1].bytes = 51;
    EXPECT_NE(library::record_id(ImportedAdapterFormat::Peft, resized), id);
    EXPECT_EQ(library::record_id(ImportedAdapterFormat::Peft, files), id);
}

TEST(AdapterIdentity, RecordIdForm) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"safetensors-" + kHexA, true},
        {"a-" + kHexA, true}, // any letters, not only a format tag
        {"peft-" + std::string(64, 'A'), false},
        {"Peft-" + kHexA, false},
        {"peft2-" + kHexA, false},
        {"-" + kHexA, false},
        {kHexA, false},
        {"peft-" + kHexA.substr(1), false},
        {"peft-" + kHexA + "0", false},
        {"a-b-" + kHexA, false},
        {"peft-" + std::string(63, 'a') + "g", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error::is_record_id(c.text), c.valid) << c.text;
}

Value valid_entry() {
    return *quarn_json::parse(R"({"id":"peft-)" + kHexA + R"(","format":"peft","sha256":")" +
                              kHexA +
                              R"(","bytes":150,"importedAt":1700000000000,"files":[)"
                              R"({"name":"adapter_model.safetensors","sha256":")" +
                              kHexB + R"(","bytes":100},{"name":"adapter_config.json","sha256":")" +
                              kHexC + R"(","bytes":50}],"displayName":"Warm","acknowledgedAt":1})");
}

TEST(AdapterLibraryDocument, EntryCheck) {
    using Edit = std::function<void(quarn_json::Object&)>;
    auto file = [](quarn_json::Object& o, std::size_t i) -> quarn_json::Object& {
        return o["files"].get_array()[i].get_object();
    };
    struct Case {
        const char* what;
        Edit edit;
        bool passes;
    } cases[] = {
        {"as written", [](auto&) {}, true},
        {"files out of order",
         [](auto& o) {
             auto& a = o["files"].get_array();
             std::swap(a[0], a[1]);
         },
         false},
        {"safetensors with two files", [](auto& o) { o["format"] = "safetensors"; }, false},
        {"safetensors with its one file",
         [&](auto& o) {
             o["format"] = "safetensors";
             o["files"].get_array().pop_back();
             file(o, 0)["name"] = "adapter.safetensors";
             o["bytes"] = 100;
         },
         true},
        {"unknown format", [](auto& o) { o["format"] = "lora"; }, false},
        {"sum one byte short", [](auto& o) { o["bytes"] = 149; }, false},
        {"sum one byte over", [](auto& o) { o["bytes"] = 151; }, false},
        {"bytes 0", [&](auto& o) { o["bytes"] = 0; }, false},
        {"bytes as a whole float", [](auto& o) { o["bytes"] = 150.0; }, true},
        {"bytes beyond 2^53", [](auto& o) { o["bytes"] = 9007199254740992.0; }, false},
        {"file bytes 0", [&](auto& o) { file(o, 1)["bytes"] = 0; }, false},
        {"file digest uppercase", [&](auto& o) { file(o, 0)["sha256"] = std::string(64, 'B'); },
         false},
        {"file not an object", [](auto& o) { o["files"].get_array()[0] = "x"; }, false},
        {"id uppercase digest", [](auto& o) { o["id"] = "peft-" + std::string(64, 'A'); }, false},
        {"id with any letters", [](auto& o) { o["id"] = "a-" + kHexA; }, true},
        {"record digest short", [](auto& o) { o["sha256"] = kHexA.substr(2); }, false},
        {"importedAt 0", [](auto& o) { o["importedAt"] = 0; }, true},
        {"importedAt negative", [](auto& o) { o["importedAt"] = -5; }, true},
        {"importedAt fraction", [](auto& o) { o["importedAt"] = 1.5; }, false},
        {"displayName number", [](auto& o) { o["displayName"] = 3; }, false},
        {"sourceOfferId null", [](auto& o) { o["sourceOfferId"] = nullptr; }, false},
        {"sourceOfferId text", [](auto& o) { o["sourceOfferId"] = "x"; }, true},
        {"sourceUrl null", [](auto& o) { o["sourceUrl"] = nullptr; }, true},
        {"acknowledgedAt text", [](auto& o) { o["acknowledgedAt"] = "1"; }, false},
        {"acknowledgedAt missing", [](auto& o) { o.erase("acknowledgedAt"); }, false},
    };
    for (const auto& c : cases) {
        Value v = valid_entry();
        c.edit(v.get_object());
        EXPECT_EQ(library::entry_passes_check(v), c.passes) << c.what;
    }
    EXPECT_FALSE(library::entry_passes_check(Value("entry")));
}

std::string document_with(const Value& entry) {
    quarn_json::Object doc;
    doc["version"] = 1;
    doc["adapters"] = quarn_json::Array{entry};
    return quarn_json::to_string(Value(doc));
}

TEST(AdapterLibraryDocument, ParseRefusals) {
    struct Case {
        std::string text;
        library::DocumentError::Kind kind;
        const char* display;
    } cases[] = {
        {R"({"version":1,"adapters":[)", library::DocumentError::Kind::Json,
         "EOF while parsing a list at line 1 column 25"},
        {R"({"version":1,"version":1,"adapters":[]})", library::DocumentError::Kind::Json,
         "duplicate field `version` at line 1 column 22"},
        {R"({"version":2,"adapters":[]})", library::DocumentError::Kind::Invalid, "invalid"},
        {R"({"version":"1","adapters":[]})", library::DocumentError::Kind::Invalid, "invalid"},
        {R"({"adapters":[]})", library::DocumentError::Kind::Invalid, "invalid"},
        {R"({"version":1,"adapters":{}})", library::DocumentError::Kind::Invalid, "invalid"},
        {R"([1,[]])", library::DocumentError::Kind::Invalid, "invalid"},
    };
    for (const auto& c : cases) {
        auto r = library::parse_document(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        EXPECT_EQ(r.error().display(), c.display) << c.text;
    }

    // an entry failing the check refuses the whole document, even after a good one
    Value bad = valid_entry();
    bad.get_object()["sourceOfferId"] = nullptr;
    quarn_json::Object doc;
    doc["version"] = 1;
    doc["adapters"] = quarn_json::Array{valid_entry(), bad};
    auto r = library::parse_document(quarn_json::to_string(Value(doc)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid");

    // an entry that passes the check but not the reader gives the reader's error
    struct ReaderCase {
        const char* key;
        Value value;
        const char* display;
    } reader_cases[] = {
        {"origin", Value("Yours"),
         "unknown variant `Yours`, expected one of `imported`, `downloaded`, `yours`"},
        {"bytes", Value(150.0), "invalid type: floating point `150.0`, expected u64"},
        {"visibility", Value(1), "invalid type: integer `1`, expected string or map"},
    };
    for (const auto& c : reader_cases) {
        Value e = valid_entry();
        e.get_object()[c.key] = c.value;
        auto rr = library::parse_document(document_with(e));
        ASSERT_FALSE(rr) << c.key;
        EXPECT_EQ(rr.error().kind, library::DocumentError::Kind::Record);
        EXPECT_EQ(rr.error().display(), c.display);
    }
}

TEST(AdapterLibraryDocument, ReadsAndWritesBack) {
    Value e = valid_entry();
    e.get_object()["sourceUrl"] = nullptr;
    e.get_object()["laterVersionKey"] = quarn_json::Array{1, 2};
    e.get_object()["trainingVersion"] = 4;
    auto records = library::parse_document(document_with(e));
    ASSERT_OK(records);
    ASSERT_EQ(records->size(), 1u);
    const auto& r = records->front();
    EXPECT_EQ(r.id, "peft-" + kHexA);
    EXPECT_EQ(r.files.size(), 2u);
    EXPECT_FALSE(r.disclosure.details.source_url);
    EXPECT_EQ(r.disclosure.details.training_version, 4u);

    const types::AdapterLibraryDocument doc{1, *records};
    const std::string text = library::document_text(doc);
    // the unknown key is not kept, the null one is left out
    EXPECT_EQ(text.find("laterVersionKey"), std::string::npos);
    EXPECT_EQ(text.find("sourceUrl"), std::string::npos);
    auto again = library::parse_document(text);
    ASSERT_OK(again);
    EXPECT_EQ(*again, *records);

    EXPECT_EQ(library::document_text(types::AdapterLibraryDocument{}),
              "{\n \"version\": 1,\n \"adapters\": []\n}");
    types::AdapterLibraryDocument one{1, {r}};
    one.adapters[0].files.resize(1);
    one.adapters[0].disclosure.details.training_version.reset();
    EXPECT_EQ(library::document_text(one),
              "{\n \"version\": 1,\n \"adapters\": [\n  {\n   \"id\": \"peft-" + kHexA +
                  "\",\n   \"format\": \"peft\",\n   \"sha256\": \"" + kHexA +
                  "\",\n   \"bytes\": 150,\n   \"importedAt\": 1700000000000,\n   \"files\": [\n"
                  "    {\n     \"name\": \"adapter_model.safetensors\",\n     \"sha256\": \"" +
                  kHexB +
                  "\",\n     \"bytes\": 100\n    }\n   ],\n   \"displayName\": \"Warm\",\n"
                  "   \"acknowledgedAt\": 1\n  }\n ]\n}");
}

} // namespace

} // namespace library_document_test
