#include "quarn_cloud/adapters.hpp"

#include "quarn_cloud/js.hpp"

#include "quarn_contract/jsstr.hpp"

#include <cmath>

namespace quarn_cloud::adapters {

namespace {

using quarn_json::Value;

const Value* member(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    return v.get_object().if_contains(key);
}

// An OpenRouter price per token: a number as it is, or a short string read by the renderer's
// Number(); finite and not negative.
std::optional<double> token_price(const Value* v) {
    if (v == nullptr) return std::nullopt;
    double value = 0;
    if (quarn_json::is_number(*v)) {
        value = *quarn_json::number_as_double(*v);
    } else if (v->is_string() && quarn_contract::jsstr::utf16_len(v->get_string()) <= 40) {
        value = quarn_contract::jsstr::js_number_from_str(v->get_string());
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    return value == 0 ? 0.0 : value * 1'000'000.0;
}

} // namespace

std::string_view privacy_label(cp::CloudProviderId provider) {
    return provider == cp::CloudProviderId::Openrouter ? kOpenRouterPrivacy : kImageRouterPrivacy;
}

std::optional<std::uint64_t> count(const Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_uint64()) {
        const auto u = v->get_uint64();
        return u <= kMaxSafeInteger ? std::optional(u) : std::nullopt;
    }
    if (v->is_int64()) {
        const auto i = v->get_int64();
        return i >= 0 && static_cast<std::uint64_t>(i) <= kMaxSafeInteger
                   ? std::optional(static_cast<std::uint64_t>(i))
                   : std::nullopt;
    }
    if (v->is_double()) {
        const double d = v->get_double();
        if (!std::isfinite(d) || std::floor(d) != d || d < 0 ||
            d > static_cast<double>(kMaxSafeInteger))
            return std::nullopt;
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> number(const Value* v) {
    if (v == nullptr || !quarn_json::is_number(*v)) return std::nullopt;
    const double d = *quarn_json::number_as_double(*v);
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    return d == 0 ? 0.0 : d;
}

std::vector<std::string> strings(const Value* v) {
    std::vector<std::string> out;
    if (v == nullptr || !v->is_array()) return out;
    for (const Value& e : v->get_array()) {
        if (out.size() == kMaxListItems) break;
        if (!e.is_string() || quarn_contract::jsstr::utf16_len(e.get_string()) > kMaxText) continue;
        out.emplace_back(e.get_string());
    }
    return out;
}

bool includes(const std::vector<std::string>& list, std::string_view text) {
    for (const auto& s : list)
        if (s == text) return true;
    return false;
}

// What an entry of either registry needs first: a bounded id and an architecture whose outputs
// include `output`; the summary starts with the provider, the id and both modality lists.
std::optional<cp::ModelSummaryV1> entry_head(const Value& entry, cp::CloudProviderId provider,
                                             std::string_view output) {
    if (!entry.is_object()) return std::nullopt;
    auto id = js::bounded_text(member(entry, "id"), kMaxText);
    if (!id) return std::nullopt;
    const Value* arch = member(entry, "architecture");
    if (arch == nullptr || !arch->is_object()) return std::nullopt;
    const Value* outputs = member(*arch, "output_modalities");
    if (outputs == nullptr || !outputs->is_array()) return std::nullopt;
    cp::ModelSummaryV1 m;
    m.provider = provider;
    m.id = std::move(*id);
    m.output_modalities = strings(outputs);
    if (!includes(m.output_modalities, output)) return std::nullopt;
    m.input_modalities = strings(member(*arch, "input_modalities"));
    return m;
}

std::optional<cp::ModelSummaryV1> open_router(const Value& entry) {
    auto m = entry_head(entry, cp::CloudProviderId::Openrouter, "text");
    if (!m) return std::nullopt;

    const Value* pricing = member(entry, "pricing");
    std::optional<double> input, output;
    if (pricing != nullptr && pricing->is_object()) {
        input = token_price(member(*pricing, "prompt"));
        output = token_price(member(*pricing, "completion"));
    }
    if (input || output) {
        m->price.emplace();
        m->price->input_per_million = input;
        m->price->output_per_million = output;
    }
    m->free = input && output && *input == 0 && *output == 0;

    auto name = js::bounded_text(member(entry, "name"), kMaxText);
    m->name = name ? *name : m->id;
    m->context_window = count(member(entry, "context_length"));
    const Value* top = member(entry, "top_provider");
    if (top != nullptr && top->is_object())
        m->max_output = count(member(*top, "max_completion_tokens"));
    m->supported_parameters = strings(member(entry, "supported_parameters"));
    m->privacy_label = std::string(kOpenRouterPrivacy);
    return m;
}

std::optional<cp::ModelSummaryV1> image_router(const Value& entry) {
    auto m = entry_head(entry, cp::CloudProviderId::Imagerouter, "image");
    if (!m) return std::nullopt;

    const Value* pricing = member(entry, "pricing");
    std::optional<double> min, typical, max;
    if (pricing != nullptr && pricing->is_object()) {
        min = number(member(*pricing, "min"));
        typical = number(member(*pricing, "average"));
        max = number(member(*pricing, "max"));
    }
    if (min || typical || max) {
        m->price.emplace();
        m->price->min = min;
        m->price->typical = typical;
        m->price->max = max;
    }
    m->free = min && typical && max && *min == 0 && *typical == 0 && *max == 0;

    m->name = m->id;
    m->context_window = count(member(entry, "context_length"));
    m->supported_parameters = strings(member(entry, "supported_parameters"));
    const Value* params = member(entry, "parameters");
    if (params != nullptr && params->is_object()) m->sizes = strings(member(*params, "size"));
    m->privacy_label = std::string(kImageRouterPrivacy);
    return m;
}

std::vector<cp::ModelSummaryV1> normalize_models(cp::CloudProviderId provider, const Value& reply) {
    const quarn_json::Array* entries = nullptr;
    if (reply.is_array()) {
        entries = &reply.get_array();
    } else if (const Value* data = member(reply, "data"); data != nullptr && data->is_array()) {
        entries = &data->get_array();
    }
    std::vector<cp::ModelSummaryV1> out;
    if (entries == nullptr) return out;
    const std::size_t n = std::min(entries->size(), kMaxEntries);
    for (std::size_t i = 0; i < n; ++i) {
        auto m = provider == cp::CloudProviderId::Openrouter ? open_router((*entries)[i])
                                                             : image_router((*entries)[i]);
        if (m) out.push_back(std::move(*m));
    }
    return out;
}

} // namespace quarn_cloud::adapters
