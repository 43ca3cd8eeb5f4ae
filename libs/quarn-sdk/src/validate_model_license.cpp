#include "quarn_sdk/validate/model_license.hpp"

#include "patterns.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/number.hpp"
#include "validate_common.hpp"

#include <array>
#include <set>
#include <string>

namespace quarn_sdk::validate::model_license {

using namespace validate::detail;
using quarn_json::Object;
using quarn_json::Value;

namespace {

std::string limit_message(std::size_t limit) {
    return "must be at most " + std::to_string(limit) + " characters";
}

bool longer_than(const Value* v, std::size_t limit) {
    return is_string(v) && quarn_contract::jsstr::utf16_len(text_of(*v)) > limit;
}

// The comparison key of one notice's model; none for an array or object model.
std::optional<std::string> model_key(const Value& notice) {
    if (!notice.is_object()) return "undefined";
    const Value* model = member(notice.get_object(), "model");
    if (model == nullptr) return "undefined";
    switch (model->kind()) {
    case boost::json::kind::null:
        return "null";
    case boost::json::kind::bool_:
        return std::string("b:") + (model->get_bool() ? "true" : "false");
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
        return "n:" + quarn_json::plain_decimal_text(*quarn_json::number_as_double(*model));
    case boost::json::kind::string:
        return "s:" + std::string(text_of(*model));
    case boost::json::kind::array:
    case boost::json::kind::object:
        break;
    }
    return std::nullopt;
}

bool whole_dollars(const Value* v) {
    if (v == nullptr) return false;
    const auto d = quarn_json::number_as_double(*v);
    return d && *d >= 1 && *d <= 1e15 && *d == std::trunc(*d);
}

void notice_rules(Errors& errors, const Object& n, const std::string& N) {
    static constexpr std::array<std::string_view, 8> known{
        "spdx",     "model",      "summary",       "termsUrl",
        "revision", "commercial", "revenueCapUsd", "attribution"};
    for (const auto& kv : n) {
        const std::string_view name(kv.key().data(), kv.key().size());
        if (std::find(known.begin(), known.end(), name) == known.end())
            errors.add(at(N, name), "unknown model licence field");
    }
    for (std::string_view name : {"spdx", "model", "summary", "termsUrl", "revision"})
        check_string(errors, n, name, N);
    for (std::string_view name : {"spdx", "model", "termsUrl", "revision"}) {
        if (longer_than(member(n, name), kMaxShortText))
            errors.add(at(N, name), limit_message(kMaxShortText));
    }
    if (const Value* v = member(n, "spdx");
        is_string(v) && !v->get_string().empty() && !matches_spdx_like(text_of(*v)))
        errors.add(at(N, "spdx"), "expected an SPDX id or LicenseRef-*");
    if (const Value* v = member(n, "revision");
        is_string(v) && !v->get_string().empty() && !matches_revision(text_of(*v)))
        errors.add(at(N, "revision"), "expected a short revision token");
    if (longer_than(member(n, "summary"), kMaxSummary))
        errors.add(at(N, "summary"), limit_message(kMaxSummary));
    if (const Value* v = member(n, "termsUrl");
        is_string(v) && !matches_https_no_space(text_of(*v)))
        errors.add(at(N, "termsUrl"), kHttpsUrl);
    if (const Value* v = member(n, "commercial"); v != nullptr) {
        const bool ok = is_string(v) && (text_of(*v) == "yes" || text_of(*v) == "creatorOnly" ||
                                         text_of(*v) == "no");
        if (!ok) errors.add(at(N, "commercial"), "expected yes, creatorOnly or no");
    }
    if (const Value* v = member(n, "revenueCapUsd"); v != nullptr && !whole_dollars(v))
        errors.add(at(N, "revenueCapUsd"), "expected a whole number of US dollars above zero");
    if (member(n, "attribution") != nullptr) {
        check_string(errors, n, "attribution", N);
        if (longer_than(member(n, "attribution"), kMaxShortText))
            errors.add(at(N, "attribution"), limit_message(kMaxShortText));
    }
}

} // namespace

bool matches_spdx_like(std::string_view text) {
    return quarn_sdk::detail::matches(quarn_sdk::detail::Pattern::SpdxLike, text);
}
bool matches_revision(std::string_view text) {
    return quarn_sdk::detail::matches(quarn_sdk::detail::Pattern::Revision, text);
}
bool matches_https_no_space(std::string_view text) {
    return quarn_sdk::detail::matches(quarn_sdk::detail::Pattern::HttpsNoSpace, text);
}

void validate_model_licenses(Errors& errors, const Value& value, std::string_view path) {
    const std::string L(path);
    if (!value.is_array() || value.get_array().empty()) {
        errors.add(L, "expected a non-empty array");
        return;
    }
    const auto& list = value.get_array();
    if (list.size() > kMaxNotices)
        errors.add(L, "at most " + std::to_string(kMaxNotices) + " notices");
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string N = at(L, i);
        if (!list[i].is_object()) {
            errors.add(N, kAnObject);
            continue;
        }
        notice_rules(errors, list[i].get_object(), N);
    }
    std::set<std::string> seen;
    for (const auto& notice : list) {
        auto key = model_key(notice);
        if (!key) continue;
        if (!seen.insert(std::move(*key)).second) {
            errors.add(L, "model names must be distinct");
            return;
        }
    }
}

} // namespace quarn_sdk::validate::model_license
