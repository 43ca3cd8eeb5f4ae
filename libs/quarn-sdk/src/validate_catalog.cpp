#include "quarn_sdk/validate.hpp"

#include "validate_common.hpp"

namespace quarn_sdk::validate {

using namespace detail;
using quarn_json::Object;
using quarn_json::Value;

namespace {

constexpr std::string_view kIsoString = "expected an ISO string";

// The entry's members other than the three it names, in document order.
Object entry_extra(const Object& e) {
    Object extra;
    for (const auto& kv : e) {
        const std::string_view name(kv.key().data(), kv.key().size());
        if (name != "manifest" && name != "channel" && name != "publishedAt")
            extra.emplace(kv.key(), kv.value());
    }
    return extra;
}

using processor_evaluation::EvaluationDistribution;
using processor_evaluation::EvaluationStatus;

// The evaluation rule of each catalog: the public one admits only commercial candidates of the
// public distribution; the lab one only evaluated processor packs outside it.
std::optional<std::string_view> evaluation_problem(const manifest::PluginManifest& manifest,
                                                   CatalogKind kind) {
    const auto& evaluation = manifest.evaluation;
    if (kind == CatalogKind::Lab) {
        if (manifest.kind != manifest::PluginKind::Processor || !evaluation)
            return "a private lab catalog may contain only evaluated processor plugins";
        if (evaluation->distribution == EvaluationDistribution::PublicCatalog)
            return "private lab entries must not use the public-catalog distribution";
        return std::nullopt;
    }
    if (evaluation && (evaluation->status != EvaluationStatus::CommercialCandidate ||
                       evaluation->distribution != EvaluationDistribution::PublicCatalog))
        return "restricted processor evaluation metadata is not allowed in the public catalog";
    return std::nullopt;
}

} // namespace

std::expected<catalog::Catalog, ParseErrors> parse_catalog(const Value& value, CatalogKind kind) {
    const std::string R = kind == CatalogKind::Lab ? "lab catalog" : "catalog";
    if (!value.is_object())
        return std::unexpected(ParseErrors::one(R + ": " + std::string(kAnObject)));
    const Object& doc = value.get_object();
    Errors errors;

    const Value* schema = member(doc, "schemaVersion");
    const auto schema_number = schema ? quarn_json::number_as_double(*schema) : std::nullopt;
    if (!schema_number || *schema_number != 1) errors.add(at(R, "schemaVersion"), "expected 1");
    const Value* generated = member(doc, "generatedAt");
    if (!is_string(generated)) errors.add(at(R, "generatedAt"), kIsoString);

    catalog::Catalog out;
    const Value* plugins = member(doc, "plugins");
    if (plugins == nullptr || !plugins->is_array()) {
        errors.add(at(R, "plugins"), kAnArray);
    } else {
        const std::string list_path = at(R, "plugins");
        const auto& list = plugins->get_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string E = at(list_path, i);
            if (!list[i].is_object()) {
                errors.add(E, kAnObject);
                continue;
            }
            const Object& e = list[i].get_object();
            static const Value kNull = nullptr; // an absent manifest is checked as null
            const Value* manifest_value = member(e, "manifest");
            auto manifest =
                parse_manifest_at(manifest_value ? *manifest_value : kNull, at(E, "manifest"));
            if (!manifest) {
                for (const auto& m : manifest.error().messages())
                    errors.add_message(m);
            } else if (auto problem = evaluation_problem(*manifest, kind)) {
                errors.add(at(at(E, "manifest"), "evaluation"), *problem);
            }

            std::optional<catalog::CatalogChannel> channel;
            if (const Value* c = member(e, "channel"); c != nullptr) {
                if (is_string(c) && text_of(*c) == "stable")
                    channel = catalog::CatalogChannel::Stable;
                else if (is_string(c) && text_of(*c) == "beta")
                    channel = catalog::CatalogChannel::Beta;
                else
                    errors.add(at(E, "channel"), "expected \"stable\" or \"beta\"");
            }
            std::optional<std::string> published_at;
            if (const Value* p = member(e, "publishedAt"); p != nullptr) {
                if (is_string(p))
                    published_at = std::string(text_of(*p));
                else
                    errors.add(at(E, "publishedAt"), kIsoString);
            }
            if (manifest) {
                out.plugins.push_back(catalog::CatalogEntry{std::move(*manifest), channel,
                                                            std::move(published_at), entry_extra(e),
                                                            manifest_value->get_object()});
            }
        }
    }

    if (!errors.empty()) return std::unexpected(ParseErrors::of(errors.take()));
    out.schema_version = 1;
    out.generated_at = std::string(text_of(*generated));
    for (const auto& kv : doc) {
        const std::string_view name(kv.key().data(), kv.key().size());
        if (name != "schemaVersion" && name != "generatedAt" && name != "plugins")
            out.extra.emplace(kv.key(), kv.value());
    }
    return out;
}

} // namespace quarn_sdk::validate
