// The frame of manifest validation, the shared member checks, the identity, asset, author and slot
// rules, and the rules of the executable and of the kind-bound sections.
#include "quarn_sdk/validate.hpp"

#include "patterns.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_sdk/validate/model_license.hpp"
#include "validate_common.hpp"
#include "vexlo_protocol/path.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

namespace quarn_sdk::validate {

using namespace detail;
using quarn_json::Object;
using quarn_json::Value;

namespace {

constexpr std::string_view kRelPath =
    "expected a relative path inside the plugin folder (no \"..\", absolute, drive, or UNC paths)";
constexpr std::string_view kTargets =
    "expected a non-empty array of targets like \"darwin-arm64\" or \"win32\"";

template <std::size_t N> bool one_of(const std::array<std::string_view, N>& words, const Value* v) {
    return is_string(v) && std::find(words.begin(), words.end(), text_of(*v)) != words.end();
}

bool array_of_strings(const Value* v) {
    if (v == nullptr || !v->is_array()) return false;
    const auto& a = v->get_array();
    return std::all_of(a.begin(), a.end(), [](const Value& e) { return e.is_string(); });
}

bool holds_string(const Value* v, std::string_view wanted) {
    if (v == nullptr || !v->is_array()) return false;
    const auto& a = v->get_array();
    return std::any_of(a.begin(), a.end(),
                       [&](const Value& e) { return e.is_string() && text_of(e) == wanted; });
}

bool non_negative_number(const Value* v) {
    if (v == nullptr) return false;
    if (v->is_uint64()) return true;
    if (v->is_int64()) return v->get_int64() >= 0;
    if (v->is_double()) return v->get_double() >= 0;
    return false;
}

bool number_equal(const Value* v, double wanted) {
    if (v == nullptr) return false;
    const auto d = quarn_json::number_as_double(*v);
    return d && *d == wanted;
}

// Absent passes; anything else must be a number.
void check_optional_number(Errors& errors, const Object& o, std::string_view name,
                           std::string_view path) {
    const Value* v = member(o, name);
    if (v != nullptr && !quarn_json::is_number(*v)) errors.add(at(path, name), kNumber);
}

// Absent passes; anything else must be an array of strings.
void check_optional_strings(Errors& errors, const Object& o, std::string_view name,
                            std::string_view path) {
    const Value* v = member(o, name);
    if (v != nullptr && !array_of_strings(v)) errors.add(at(path, name), kArrayOfStrings);
}

// Absent passes; anything else must be a non-empty string.
void check_optional_non_empty(Errors& errors, const Object& o, std::string_view name,
                              std::string_view path) {
    const Value* v = member(o, name);
    if (v != nullptr && !(v->is_string() && !v->get_string().empty()))
        errors.add(at(path, name), kNonEmptyString);
}

// Every member of `o` whose name is not in `known`, in document order.
template <std::size_t N>
void refuse_unknown(Errors& errors, const Object& o, const std::array<std::string_view, N>& known,
                    std::string_view path, std::string_view message) {
    for (const auto& kv : o) {
        const std::string_view name(kv.key().data(), kv.key().size());
        if (std::find(known.begin(), known.end(), name) == known.end())
            errors.add(at(path, name), message);
    }
}

void asset_rules(Errors& errors, const Value& value, const std::string& A) {
    if (!value.is_object()) {
        errors.add(A, kAnObject);
        return;
    }
    const Object& a = value.get_object();
    check_rel_path(errors, a, "path", A);
    if (const Value* v = member(a, "sha256"); !is_string(v) || !matches_sha256(text_of(*v)))
        errors.add(at(A, "sha256"), "expected a lowercase hex SHA-256 (64 chars)");
    if (!non_negative_number(member(a, "bytes")))
        errors.add(at(A, "bytes"), "expected a non-negative number");

    const Value* sources = member(a, "sources");
    const std::string sources_path = at(A, "sources");
    if (sources == nullptr || !sources->is_array() || sources->get_array().empty()) {
        errors.add(sources_path, "expected a non-empty array");
    } else {
        static constexpr std::array<std::string_view, 3> kinds{"vendor", "gcs", "bundled"};
        const auto& list = sources->get_array();
        for (std::size_t j = 0; j < list.size(); ++j) {
            const std::string S = at(sources_path, j);
            if (!list[j].is_object()) {
                errors.add(S, kAnObject);
                continue;
            }
            const Object& s = list[j].get_object();
            if (const Value* url = member(s, "url");
                !is_string(url) || !starts_https(text_of(*url)))
                errors.add(at(S, "url"), kHttpsUrl);
            if (!one_of(kinds, member(s, "kind")))
                errors.add(at(S, "kind"), "expected one of vendor, gcs, bundled");
        }
    }

    if (const Value* v = member(a, "executable"); v != nullptr && !v->is_bool())
        errors.add(at(A, "executable"), "expected a boolean");
    if (const Value* v = member(a, "unpack");
        v != nullptr && !(is_string(v) && text_of(*v) == "zip"))
        errors.add(at(A, "unpack"), "expected 'zip'");
    check_platforms(errors, a, A);

    if (const Value* v = member(a, "accel"); v != nullptr) {
        static constexpr std::array<std::string_view, 3> accels{"cuda", "vulkan", "metal"};
        const bool valid = v->is_array() && !v->get_array().empty() &&
                           std::all_of(v->get_array().begin(), v->get_array().end(),
                                       [](const Value& e) { return one_of(accels, &e); });
        if (!valid) {
            errors.add(at(A, "accel"), "expected a non-empty array of cuda, vulkan, metal");
        } else {
            std::set<std::string_view> seen;
            for (const auto& e : v->get_array()) {
                if (!seen.insert(text_of(e)).second) {
                    errors.add(at(A, "accel"), "expected distinct accelerators");
                    break;
                }
            }
        }
    }
}

void slot_rules(Errors& errors, const Value& value, const std::string& S) {
    if (!value.is_object()) {
        errors.add(S, kAnObject);
        return;
    }
    const Object& s = value.get_object();
    if (const Value* v = member(s, "slot"); !is_string(v) || !slots::is_slot_id(text_of(*v)))
        errors.add(at(S, "slot"), "unknown slot id");
    check_rel_path(errors, s, "entry", S);
    check_optional_number(errors, s, "priority", S);
}

void executable_rules(Errors& errors, const Object& m, const std::string& P) {
    const Value* v = member(m, "executable");
    if (v == nullptr) return;
    const std::string E = at(P, "executable");
    if (!v->is_object()) {
        errors.add(E, kAnObject);
        return;
    }
    const Object& e = v->get_object();
    check_rel_path(errors, e, "bin", E);
    check_optional_strings(errors, e, "args", E);
    check_optional_string(errors, e, "portArg", E);
    check_optional_string(errors, e, "sessionEnv", E);
    check_optional_string(errors, e, "healthPath", E);
    check_optional_number(errors, e, "healthTimeoutMs", E);
    check_optional_number(errors, e, "idleUnloadMinutes", E);

    const Value* overrides = member(e, "platforms");
    if (overrides == nullptr) return;
    const std::string list_path = at(E, "platforms");
    if (!overrides->is_array() || overrides->get_array().empty()) {
        errors.add(list_path, "expected a non-empty array");
        return;
    }
    static constexpr std::array<std::string_view, 3> known{"bin", "args", "platforms"};
    const auto& list = overrides->get_array();
    for (std::size_t j = 0; j < list.size(); ++j) {
        const std::string O = at(list_path, j);
        if (!list[j].is_object()) {
            errors.add(O, kAnObject);
            continue;
        }
        const Object& o = list[j].get_object();
        refuse_unknown(errors, o, known, O, "unknown field");
        if (member(o, "platforms") == nullptr) errors.add(at(O, "platforms"), "required");
        check_platforms(errors, o, O);
        if (member(o, "bin") != nullptr) check_rel_path(errors, o, "bin", O);
        check_optional_strings(errors, o, "args", O);
    }
}

void preset_rules(Errors& errors, const Object& m, const std::string& P) {
    const Value* v = member(m, "presets");
    if (v == nullptr) return;
    const std::string path = at(P, "presets");
    if (!v->is_array()) {
        errors.add(path, kAnArray);
        return;
    }
    const auto& list = v->get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string R = at(path, i);
        if (!list[i].is_object()) {
            errors.add(R, kAnObject);
            continue;
        }
        const Object& p = list[i].get_object();
        check_string(errors, p, "id", R);
        check_string(errors, p, "name", R);
        const Value* vram = member(p, "minVramMb");
        if (vram == nullptr || !quarn_json::is_number(*vram))
            errors.add(at(R, "minVramMb"), kNumber);
    }
}

void cloud_provider_rules(Errors& errors, const Object& m, const std::string& P,
                          const std::optional<std::string_view>& kind) {
    const Value* v = member(m, "cloudProvider");
    const std::string R = at(P, "cloudProvider");
    if (v != nullptr) {
        static constexpr std::array<std::string_view, 2> ids{"openrouter", "imagerouter"};
        if (!v->is_object())
            errors.add(R, kAnObject);
        else if (!one_of(ids, member(v->get_object(), "id")))
            errors.add(at(R, "id"), "expected \"openrouter\" or \"imagerouter\"");
    }
    const bool cloud = kind && *kind == "cloud-provider";
    if (cloud && v == nullptr) errors.add(R, "required for cloud-provider plugins");
    if (!cloud && v != nullptr) errors.add(R, "only allowed for cloud-provider plugins");
}

void evaluation_rules(Errors& errors, const Object& m, const std::string& P,
                      const std::optional<std::string_view>& kind) {
    const Value* v = member(m, "evaluation");
    if (v == nullptr) return;
    const std::string V = at(P, "evaluation");
    if (!(kind && *kind == "processor")) errors.add(V, "only allowed for processor plugins");
    if (!v->is_object()) {
        errors.add(V, kAnObject);
        return;
    }
    const Object& e = v->get_object();
    static constexpr std::array<std::string_view, 10> known{
        "status",     "distribution", "codeLicense",     "modelLicense",     "dependencyLicenses",
        "noticePath", "termsUrl",     "acknowledgement", "upstreamRevision", "releaseBlocker"};
    refuse_unknown(errors, e, known, V, "unknown evaluation field");
    static constexpr std::array<std::string_view, 4> statuses{
        "commercial-candidate", "evaluation-only", "licence-required", "blocked"};
    if (!one_of(statuses, member(e, "status")))
        errors.add(
            at(V, "status"),
            "expected one of commercial-candidate, evaluation-only, licence-required, blocked");
    static constexpr std::array<std::string_view, 3> distributions{"public-catalog", "private-lab",
                                                                   "vendor-direct-only"};
    if (!one_of(distributions, member(e, "distribution")))
        errors.add(at(V, "distribution"),
                   "expected one of public-catalog, private-lab, vendor-direct-only");
    check_string(errors, e, "codeLicense", V);
    check_string(errors, e, "termsUrl", V);
    check_string(errors, e, "upstreamRevision", V);
    check_string(errors, e, "acknowledgement", V);
    if (const Value* url = member(e, "termsUrl"); !is_string(url) || !starts_https(text_of(*url)))
        errors.add(at(V, "termsUrl"), kHttpsUrl);
    check_rel_path(errors, e, "noticePath", V);
    const Value* deps = member(e, "dependencyLicenses");
    const bool deps_ok =
        deps != nullptr && deps->is_array() &&
        std::all_of(deps->get_array().begin(), deps->get_array().end(),
                    [](const Value& d) { return d.is_string() && !d.get_string().empty(); });
    if (!deps_ok) errors.add(at(V, "dependencyLicenses"), "expected an array of non-empty strings");
    check_optional_non_empty(errors, e, "modelLicense", V);
    check_optional_non_empty(errors, e, "releaseBlocker", V);
}

void engine_rules(Errors& errors, const Object& m, const std::string& P,
                  const std::optional<std::string_view>& kind) {
    const Value* v = member(m, "engine");
    if (v == nullptr) return;
    const std::string N = at(P, "engine");
    if (!(kind && *kind == "engine")) errors.add(N, "only allowed for engine plugins");
    if (!v->is_object()) {
        errors.add(N, kAnObject);
        return;
    }
    const Object& e = v->get_object();
    static constexpr std::array<std::string_view, 4> known{"protocolVersion", "descriptorAsset",
                                                           "execution", "adapterIngress"};
    refuse_unknown(errors, e, known, N, "unknown field");
    if (!number_equal(member(e, "protocolVersion"), 2))
        errors.add(at(N, "protocolVersion"), "expected 2");
    if (const Value* x = member(e, "execution"); !(is_string(x) && text_of(*x) == "local-sidecar"))
        errors.add(at(N, "execution"), "expected \"local-sidecar\"");
    if (const Value* x = member(e, "adapterIngress");
        x != nullptr && !(is_string(x) && text_of(*x) == "quarn-root-v1"))
        errors.add(at(N, "adapterIngress"), "expected \"quarn-root-v1\"");
    check_rel_path(errors, e, "descriptorAsset", N);
    if (const Value* d = member(e, "descriptorAsset"); is_string(d)) {
        const Value* assets = member(m, "assets");
        bool declared = false;
        if (assets != nullptr && assets->is_array()) {
            for (const auto& a : assets->get_array()) {
                if (!a.is_object()) continue;
                const Value* path = member(a.get_object(), "path");
                if (is_string(path) && text_of(*path) == text_of(*d)) {
                    declared = true;
                    break;
                }
            }
        }
        if (!declared) errors.add(at(N, "descriptorAsset"), "must name a declared asset path");
    }
}

void bpm_key_rule(Errors& errors, const Object& m, const std::string& P,
                  const std::optional<std::string_view>& kind) {
    if (!(kind && *kind == "processor")) return;
    const Value* caps = member(m, "capabilities");
    if (!holds_string(caps, "bpm-detect") && !holds_string(caps, "key-detect")) return;
    if (member(m, "evaluation") == nullptr)
        errors.add(at(P, "evaluation"), "required for BPM/key processor plugins");
}

} // namespace

bool matches_plugin_id(std::string_view text) {
    return quarn_sdk::detail::matches(quarn_sdk::detail::Pattern::PluginId, text);
}
bool matches_semver(std::string_view text) {
    return quarn_sdk::detail::matches(quarn_sdk::detail::Pattern::Semver, text);
}
bool matches_sha256(std::string_view text) {
    return quarn_sdk::detail::matches(quarn_sdk::detail::Pattern::Sha256, text);
}

bool starts_https(std::string_view text) {
    return quarn_json::ascii::istarts_with(text, "https://");
}

void Errors::add(std::string_view path, std::string_view text) {
    std::string message(path);
    message += ": ";
    message += text;
    messages_.push_back(std::move(message));
}

void check_string(Errors& errors, const Object& object, std::string_view name,
                  std::string_view path) {
    const Value* v = member(object, name);
    if (!is_string(v) || v->get_string().empty()) errors.add(at(path, name), kNonEmptyString);
}

void check_semver(Errors& errors, const Object& object, std::string_view name,
                  std::string_view path) {
    const Value* v = member(object, name);
    if (!is_string(v) || !matches_semver(text_of(*v)))
        errors.add(at(path, name), "expected a SemVer string");
}

void check_optional_string(Errors& errors, const Object& object, std::string_view name,
                           std::string_view path) {
    const Value* v = member(object, name);
    if (v != nullptr && !v->is_string()) errors.add(at(path, name), "expected a string");
}

void check_rel_path(Errors& errors, const Object& object, std::string_view name,
                    std::string_view path) {
    const Value* v = member(object, name);
    if (!is_string(v) || v->get_string().empty())
        errors.add(at(path, name), kNonEmptyString);
    else if (!vexlo_protocol::path::is_safe_rel_path(text_of(*v)))
        errors.add(at(path, name), kRelPath);
}

void check_platforms(Errors& errors, const Object& object, std::string_view path) {
    const Value* v = member(object, "platforms");
    if (v == nullptr) return;
    const std::string where = at(path, "platforms");
    const bool targets =
        v->is_array() && !v->get_array().empty() &&
        std::all_of(v->get_array().begin(), v->get_array().end(), [](const Value& e) {
            return e.is_string() && platform::is_platform_target(text_of(e));
        });
    if (!targets) {
        errors.add(where, kTargets);
        return;
    }
    std::set<std::string_view> seen;
    for (const auto& e : v->get_array()) {
        if (!seen.insert(text_of(e)).second) {
            errors.add(where, "expected distinct targets");
            return;
        }
    }
}

std::expected<manifest::PluginManifest, ParseErrors> parse_manifest_at(const Value& value,
                                                                       std::string_view prefix) {
    const std::string P(prefix);
    if (!value.is_object())
        return std::unexpected(ParseErrors::one(P + ": " + std::string(kAnObject)));
    const Object& m = value.get_object();
    Errors errors;

    std::optional<std::string_view> kind;
    if (const Value* k = member(m, "kind"); is_string(k)) kind = text_of(*k);

    if (const Value* id = member(m, "id"); !is_string(id) || !matches_plugin_id(text_of(*id)))
        errors.add(at(P, "id"), "expected a reverse-DNS id (e.g. vx.quarn.engine.acestep)");
    check_string(errors, m, "name", P);
    check_semver(errors, m, "version", P);
    if (!kind || !manifest::is_plugin_kind(*kind)) errors.add(at(P, "kind"), "unknown plugin kind");
    check_semver(errors, m, "hostMinVersion", P);
    check_string(errors, m, "license", P);
    check_platforms(errors, m, P);
    if (!array_of_strings(member(m, "capabilities")))
        errors.add(at(P, "capabilities"), kArrayOfStrings);

    if (const Value* assets = member(m, "assets"); assets == nullptr || !assets->is_array()) {
        errors.add(at(P, "assets"), kAnArray);
    } else {
        const std::string path = at(P, "assets");
        const auto& list = assets->get_array();
        for (std::size_t i = 0; i < list.size(); ++i)
            asset_rules(errors, list[i], at(path, i));
    }

    if (const Value* author = member(m, "author"); author == nullptr || !author->is_object()) {
        errors.add(at(P, "author"), kAnObject);
    } else {
        const std::string path = at(P, "author");
        check_string(errors, author->get_object(), "name", path);
        check_optional_string(errors, author->get_object(), "url", path);
    }

    if (const Value* slots = member(m, "slots"); slots != nullptr) {
        const std::string path = at(P, "slots");
        if (!slots->is_array()) {
            errors.add(path, kAnArray);
        } else {
            const auto& list = slots->get_array();
            for (std::size_t i = 0; i < list.size(); ++i)
                slot_rules(errors, list[i], at(path, i));
        }
    }

    executable_rules(errors, m, P);
    preset_rules(errors, m, P);
    if (const Value* schema = member(m, "configSchema"); schema != nullptr && !schema->is_object())
        errors.add(at(P, "configSchema"), kAnObject);
    cloud_provider_rules(errors, m, P, kind);
    evaluation_rules(errors, m, P, kind);
    engine_rules(errors, m, P, kind);
    if (const Value* notices = member(m, "modelLicenses"); notices != nullptr)
        model_license::validate_model_licenses(errors, *notices, at(P, "modelLicenses"));
    bpm_key_rule(errors, m, P, kind);
    check_optional_string(errors, m, "bugUrl", P);

    if (!errors.empty()) return std::unexpected(ParseErrors::of(errors.take()));

    auto typed = manifest::read_manifest_value(value);
    if (!typed) return std::unexpected(ParseErrors::one(P + ": " + typed.error().message));
    auto consistency = platform::platform_consistency_errors(*typed, P);
    if (!consistency.empty()) return std::unexpected(ParseErrors::of(std::move(consistency)));
    return std::move(*typed);
}

} // namespace quarn_sdk::validate
