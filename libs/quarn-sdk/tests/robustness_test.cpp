// Mutation tests with a fixed seed: the readers and validators take damaged manifests, catalogs and
// skin descriptors without crashing, and whatever they accept survives a write and a read.
#include "quarn_sdk/catalog.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_sdk/sidecar.hpp"
#include "quarn_sdk/validate.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace robustness_test {

namespace {

using namespace quarn_sdk::testing;
using namespace quarn_sdk::manifest;

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    bool coin() { return below(2) == 0; }

    // Names the pack format knows, so that mutations reach the typed readers, not only `extra`.
    std::string_view name() {
        static constexpr std::array<std::string_view, 40> names{"id",
                                                                "name",
                                                                "version",
                                                                "kind",
                                                                "hostMinVersion",
                                                                "platforms",
                                                                "capabilities",
                                                                "slots",
                                                                "assets",
                                                                "executable",
                                                                "presets",
                                                                "engine",
                                                                "configSchema",
                                                                "evaluation",
                                                                "cloudProvider",
                                                                "license",
                                                                "modelLicenses",
                                                                "author",
                                                                "bugUrl",
                                                                "path",
                                                                "sha256",
                                                                "bytes",
                                                                "sources",
                                                                "unpack",
                                                                "accel",
                                                                "url",
                                                                "bin",
                                                                "args",
                                                                "healthTimeoutMs",
                                                                "protocolVersion",
                                                                "descriptorAsset",
                                                                "execution",
                                                                "adapterIngress",
                                                                "minVramMb",
                                                                "slot",
                                                                "entry",
                                                                "priority",
                                                                "revenueCapUsd",
                                                                "model",
                                                                "status"};
        return names[below(names.size())];
    }

    Value scalar() {
        static const std::array<std::string_view, 14> words{"engine",
                                                            "zip",
                                                            "cuda",
                                                            "linux",
                                                            "linux-x64",
                                                            "win32",
                                                            "local-sidecar",
                                                            "quarn-root-v1",
                                                            "library.toolbar",
                                                            "https://x.example/a",
                                                            "../up",
                                                            "",
                                                            "a/b",
                                                            "openrouter"};
        switch (below(12)) {
        case 0:
            return nullptr;
        case 1:
            return coin();
        case 2:
            return static_cast<std::uint64_t>(below(300));
        case 3:
            return -static_cast<std::int64_t>(below(300)) - 1;
        case 4:
            return std::numeric_limits<std::uint64_t>::max();
        case 5:
            return std::numeric_limits<std::int64_t>::min();
        case 6:
            return static_cast<double>(below(600)) / 2.0;
        case 7:
            return coin() ? -0.0 : 1e300;
        case 8:
            return 2.0;
        case 9:
            return Value(boost::json::string_view(std::string(64, "0af"[below(3)])));
        default:
            return Value(boost::json::string_view(words[below(words.size())]));
        }
    }

    Value random_value(int depth = 0) {
        if (depth > 3 || below(3) != 0) return scalar();
        if (coin()) {
            quarn_json::Array a;
            for (std::size_t i = below(4); i > 0; --i)
                a.push_back(random_value(depth + 1));
            return a;
        }
        quarn_json::Object o;
        for (std::size_t i = below(4); i > 0; --i)
            o.insert_or_assign(name(), random_value(depth + 1));
        return o;
    }

    // One structural change somewhere in `root`.
    void mutate(Value& root) {
        std::vector<Value*> nodes;
        collect(root, nodes);
        Value& v = *nodes[below(nodes.size())];
        switch (below(5)) {
        case 0:
            v = random_value();
            return;
        case 1:
            if (v.is_object() && !v.get_object().empty()) {
                auto& o = v.get_object();
                o.stable_erase((o.begin() + static_cast<std::ptrdiff_t>(below(o.size())))->key());
                return;
            }
            break;
        case 2:
            if (v.is_object()) {
                v.get_object().insert_or_assign(name(), random_value());
                return;
            }
            if (v.is_array()) {
                v.get_array().push_back(random_value());
                return;
            }
            break;
        case 3:
            if (v.is_array() && !v.get_array().empty()) {
                auto& a = v.get_array();
                a.erase(a.begin() + static_cast<std::ptrdiff_t>(below(a.size())));
                return;
            }
            break;
        default:
            break;
        }
        v = scalar();
    }

    // Byte-level damage to JSON text.
    std::string damage(std::string text) {
        static constexpr std::array<std::string_view, 12> bits{
            "{", "}", "[", "]", ",", ":", "\"", "null", "1e999", "-", "\\u00", "\xC3"};
        for (std::size_t n = 1 + below(3); n > 0 && !text.empty(); --n) {
            const std::size_t at = below(text.size());
            switch (below(4)) {
            case 0:
                text.erase(at, 1 + below(8));
                break;
            case 1:
                text.insert(at, bits[below(bits.size())]);
                break;
            case 2:
                text[at] = static_cast<char>(below(256));
                break;
            default:
                text.resize(at);
                break;
            }
        }
        return text;
    }

private:
    static void collect(Value& v, std::vector<Value*>& out) {
        out.push_back(&v);
        if (v.is_object())
            for (auto& kv : v.get_object())
                collect(kv.value(), out);
        else if (v.is_array())
            for (auto& e : v.get_array())
                collect(e, out);
    }

    std::mt19937_64 rng_;
};

// The manifest with every kept JSON value (extra members, the schema) in the number form the
// writer gives it: the only change a write and a read may make.
PluginManifest normalised(PluginManifest m) {
    const auto norm = [](quarn_json::Object& o) {
        o = quarn_json::renderer_copy(Value(o)).get_object();
    };
    norm(m.extra);
    if (m.config_schema) norm(*m.config_schema);
    for (auto& a : m.assets) {
        norm(a.extra);
        for (auto& s : a.sources)
            norm(s.extra);
    }
    if (m.executable) norm(m.executable->extra);
    if (m.presets)
        for (auto& p : *m.presets)
            norm(p.extra);
    if (m.slots)
        for (auto& s : *m.slots)
            norm(s.extra);
    if (m.cloud_provider) norm(m.cloud_provider->extra);
    norm(m.author.extra);
    return m;
}

// A manifest, once read, writes text that reads back to the same record and the same text.
void expect_stable(const PluginManifest& m, const std::string& context) {
    const std::string once = manifest_to_text(m);
    auto again = read_manifest_text(once);
    ASSERT_OK(again) << context << "\nwritten: " << once;
    EXPECT_EQ(manifest_to_text(*again), once) << context;
    EXPECT_TRUE(normalised(m) == *again) << context;
    auto sidecar = quarn_sdk::sidecar::sidecar_manifest(m);
    EXPECT_TRUE(sidecar) << context;
}

// Notices whose revenue cap the rules accept (a whole number written with a fraction or an
// exponent) but the notice reader, which takes only integer digits, refuses.
bool has_fractional_form_revenue_cap(const Value& v) {
    const auto* notices = v.is_object() ? v.get_object().if_contains("modelLicenses") : nullptr;
    if (notices == nullptr || !notices->is_array()) return false;
    for (const auto& n : notices->get_array()) {
        const auto* cap = n.is_object() ? n.get_object().if_contains("revenueCapUsd") : nullptr;
        if (cap != nullptr && cap->is_double()) return true;
    }
    return false;
}

void check_manifest_value(const Value& v, const std::string& context) {
    const Value before = v;
    auto read = read_manifest_value(v);
    auto checked = quarn_sdk::validate::parse_manifest_at(v, "P");
    EXPECT_EQ(v, before) << context;
    if (read) expect_stable(*read, context);
    if (checked) {
        ASSERT_TRUE(read) << context;
        EXPECT_EQ(*checked, *read) << context;
        return;
    }
    const auto& messages = checked.error().messages();
    ASSERT_FALSE(messages.empty());
    for (const auto& m : messages)
        EXPECT_EQ(m.rfind("P", 0), 0u) << context;
    // The rules cover what the reader requires, so a reader refusal after the rules passed is
    // confined to the one known case.
    if (messages.size() == 1 && messages[0].rfind("P: ", 0) == 0 &&
        messages[0] != "P: expected an object") {
        EXPECT_TRUE(has_fractional_form_revenue_cap(v)) << context << "\n" << messages[0];
    }
}

TEST(Robustness, DamagedManifestValues) {
    Mutator mut(0x5eed'0001);
    for (const char* name : {"engine-manifest.json", "processor-manifest.json",
                             "cloud-manifest.json", "minimal-manifest.json"}) {
        const Value base = fixture(name);
        for (int i = 0; i < 1500; ++i) {
            Value v = base;
            for (std::size_t n = 1 + mut.below(3); n > 0; --n)
                mut.mutate(v);
            check_manifest_value(v, std::string(name) + " #" + std::to_string(i) + ": " +
                                        quarn_json::to_string(v));
            if (HasFatalFailure()) return;
        }
    }
}

TEST(Robustness, DamagedManifestTexts) {
    Mutator mut(0x5eed'0002);
    for (const char* name :
         {"engine-manifest.json", "processor-manifest.json", "minimal-manifest.json"}) {
        const std::string base = fixture_text(name);
        for (int i = 0; i < 1500; ++i) {
            const std::string text = mut.damage(base);
            const std::string context = std::string(name) + " #" + std::to_string(i) + ": " + text;
            auto from_text = read_manifest_text(text);
            auto parsed = quarn_json::parse(text); // repeated keys refused, as the text reader does
            if (from_text) {
                expect_stable(*from_text, context);
                ASSERT_TRUE(parsed) << context;
            }
            if (parsed) {
                auto from_value = read_manifest_value(*parsed);
                EXPECT_EQ(from_text.has_value(), from_value.has_value()) << context;
                if (from_text && from_value) {
                    EXPECT_EQ(*from_text, *from_value) << context;
                }
                check_manifest_value(*parsed, context);
            }
            if (HasFatalFailure()) return;
        }
    }
}

TEST(Robustness, DeepNestingIsRefusedNotFollowed) {
    for (const char* open : {"[", "{\"x\":"}) {
        std::string text = R"({"configSchema":)";
        for (int i = 0; i < 100000; ++i)
            text += open;
        auto r = read_manifest_text(text);
        ASSERT_FALSE(r);
        EXPECT_FALSE(quarn_json::parse(text));
    }
}

TEST(Robustness, DamagedCatalogsAndSkins) {
    Mutator mut(0x5eed'0003);
    const Value catalog = fixture("catalog.json");
    const Value engine = fixture("engine-manifest.json");
    for (int i = 0; i < 1500; ++i) {
        Value c = catalog;
        // a full manifest in one entry gives the mutations more to break
        c.get_object()["plugins"].get_array()[1].get_object()["manifest"] = engine;
        for (std::size_t n = 1 + mut.below(4); n > 0; --n)
            mut.mutate(c);
        const std::string context = "#" + std::to_string(i) + ": " + quarn_json::to_string(c);
        auto r = quarn_sdk::validate::parse_catalog(c);
        if (r) {
            const Value written = quarn_sdk::catalog::catalog_to_value(*r);
            auto again = quarn_sdk::validate::parse_catalog(written);
            ASSERT_OK(again) << context;
            EXPECT_EQ(quarn_json::to_string(quarn_sdk::catalog::catalog_to_value(*again)),
                      quarn_json::to_string(written))
                << context;
        } else {
            for (const auto& m : r.error().messages())
                EXPECT_EQ(m.rfind("catalog", 0), 0u) << context;
        }
    }
    const Value skin = fixture("skin.json");
    for (int i = 0; i < 1500; ++i) {
        Value s = skin;
        for (std::size_t n = 1 + mut.below(3); n > 0; --n)
            mut.mutate(s);
        auto r = quarn_sdk::validate::parse_skin_descriptor_at(s, "skin.json");
        if (r) {
            EXPECT_FALSE(r->tokens.empty());
            for (const auto& [token, _] : r->tokens)
                EXPECT_TRUE(quarn_sdk::skin::is_skin_token(token));
        }
    }
}

} // namespace

} // namespace robustness_test
