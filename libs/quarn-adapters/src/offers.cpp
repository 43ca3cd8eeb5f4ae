#include "quarn_adapters/offers.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace quarn_adapters::offers {

namespace {

using quarn_json::Object;
using quarn_json::Value;

const Value* member(const Value& v, std::string_view key) {
    return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

bool non_empty_string(const Value* v) {
    return v && v->is_string() && !v->get_string().empty();
}

bool lower_hex(const Value* v, std::size_t length) {
    return v && v->is_string() && v->get_string().size() == length &&
           quarn_json::ascii::is_lower_hex(v->get_string());
}

template <class E> bool is_tag_of(const Value* v) {
    if (!v || !v->is_string()) return false;
    const std::string_view s = v->get_string();
    const auto& tags = quarn_json::EnumTags<E>::tags;
    return std::find(tags.begin(), tags.end(), s) != tags.end();
}

bool absent_or_non_empty_string(const Object& o, std::string_view key) {
    const Value* v = o.if_contains(key);
    return v == nullptr || non_empty_string(v);
}

std::optional<double> positive_number(const Value* v) {
    if (!v) return std::nullopt;
    auto d = quarn_json::number_as_double(*v);
    if (!d || !(*d > 0)) return std::nullopt;
    return d;
}

// The failed check's label, or nothing when the entry passes. The id has been checked already.
std::optional<std::string> check_entry(const Object& o, AdapterOfferLane lane,
                                       std::string_view hub_origin) {
    if (!non_empty_string(o.if_contains("name")) || !non_empty_string(o.if_contains("maker")) ||
        !non_empty_string(o.if_contains("description")))
        return "identity copy";
    const Value* tags = o.if_contains("tags");
    if (!tags || !tags->is_array() || tags->get_array().empty() ||
        !std::all_of(tags->get_array().begin(), tags->get_array().end(),
                     [](const Value& t) { return non_empty_string(&t); }))
        return "tags";
    if (!is_tag_of<quarn_contract::adapters::ImportedAdapterFormat>(o.if_contains("format")))
        return "format";
    const Value* source = o.if_contains("sourceUrl");
    if (!source || !source->is_string() || source->get_string().size() <= 7 ||
        !std::string_view(source->get_string()).starts_with("https://"))
        return "source url";
    const Value* revision = o.if_contains("sourceRevision");
    if (!lower_hex(revision, 40)) return "source revision";
    if (!non_empty_string(o.if_contains("claimedLicense")) ||
        !non_empty_string(o.if_contains("terms")) ||
        !non_empty_string(o.if_contains("claimedBaseModel")))
        return "publisher claims";
    if (!is_tag_of<quarn_contract::adapters::AdapterOfferCompatibility>(
            o.if_contains("compatibility")))
        return "compatibility";
    if (!is_tag_of<quarn_contract::adapters::AdapterOfferRights>(o.if_contains("rights")))
        return "rights";
    const Value* risk = o.if_contains("requiresRiskAcknowledgement");
    if (!risk || !risk->is_bool() || !risk->get_bool()) return "risk acknowledgement flag";
    const Value* lane_value = o.if_contains("lane");
    if (!lane_value || !lane_value->is_string() ||
        lane_value->get_string() != quarn_json::tag_of(lane))
        return "lane";
    const Value* installable = o.if_contains("installable");
    if (!installable || !installable->is_bool()) return "installable flag";
    // the check looks at the raw member: null is neither absent nor a text
    if (!absent_or_non_empty_string(o, "availabilityNote") ||
        !absent_or_non_empty_string(o, "trigger"))
        return "notes";
    if (const Value* scale = o.if_contains("defaultScale"); scale && !positive_number(scale))
        return "default scale";

    const Value* download = o.if_contains("download");
    const Value* files = download ? member(*download, "files") : nullptr;
    if (!files || !files->is_array()) return "download files";

    // The origin's own length decides the prefix, so another configured hub is checked whole.
    const std::string host_prefix = std::string(hub_origin) + "/";
    const std::string pin = "/resolve/" + std::string(revision->get_string()) + "/";
    double sum = 0;
    for (const Value& file : files->get_array()) {
        if (!non_empty_string(member(file, "path"))) return "download file path";
        const auto size = positive_number(member(file, "bytes"));
        if (!size) return "download file bytes";
        if (!lower_hex(member(file, "sha256"), 64)) return "download file sha256";
        const Value* url = member(file, "url");
        if (!url || !url->is_string() ||
            !std::string_view(url->get_string()).starts_with(host_prefix))
            return "download file url host";
        if (std::string_view(url->get_string()).find(pin) == std::string_view::npos)
            return "download file revision pin";
        sum += *size;
    }
    if (installable->get_bool() && files->get_array().empty()) return "installable without files";
    const Value* bytes = o.if_contains("bytes");
    const auto total = bytes ? quarn_json::number_as_double(*bytes) : std::nullopt;
    if (!total || *total != sum) return "bytes must equal the sum of download file bytes";
    return std::nullopt;
}

std::expected<void, CatalogError> load_lane(std::string_view text, AdapterOfferLane lane,
                                            std::string_view hub_origin,
                                            std::vector<DownloadableOffer>& out) {
    auto parsed = quarn_json::parse(text);
    if (!parsed)
        return std::unexpected(
            CatalogError{CatalogError::Kind::NotJson, lane, parsed.error().display(), {}});
    if (!parsed->is_array())
        return std::unexpected(CatalogError{CatalogError::Kind::NotArray, lane, {}, {}});
    std::set<std::string, std::less<>> ids;
    bool repeated = false;
    for (const Value& entry : parsed->get_array()) {
        const Value* id = member(entry, "id");
        if (!non_empty_string(id))
            return std::unexpected(
                CatalogError{CatalogError::Kind::Malformed, lane, "(missing id)", "id"});
        const std::string id_text(id->get_string());
        auto malformed = [&](std::string label) {
            return std::unexpected(
                CatalogError{CatalogError::Kind::Malformed, lane, id_text, std::move(label)});
        };
        if (auto label = check_entry(entry.get_object(), lane, hub_origin))
            return malformed(*label);
        auto read = quarn_json::from_value<DownloadableOffer>(entry);
        if (!read) return malformed(read.error().message);
        repeated = repeated || !ids.insert(id_text).second;
        out.push_back(std::move(*read));
    }
    if (repeated) return std::unexpected(CatalogError{CatalogError::Kind::RepeatsId, lane, {}, {}});
    return {};
}

} // namespace

std::string CatalogError::display() const {
    const std::string lane_tag(quarn_json::tag_of(lane));
    switch (kind) {
    case Kind::NotJson:
        return "Curated " + lane_tag + " offer data is not valid JSON: " + detail;
    case Kind::NotArray:
        return "Curated " + lane_tag + " offer data is not an array";
    case Kind::RepeatsId:
        return "Curated " + lane_tag + " offer data repeats an id";
    case Kind::Malformed:
        return "Malformed curated style offer " + detail + ": " + label;
    }
    return {};
}

std::expected<OfferCatalog, CatalogError>
OfferCatalog::from_json(std::string_view community_json, std::string_view experimental_json,
                        std::string_view hub_origin) {
    OfferCatalog catalog;
    if (auto r =
            load_lane(community_json, AdapterOfferLane::Community, hub_origin, catalog.entries_);
        !r)
        return std::unexpected(r.error());
    if (auto r = load_lane(experimental_json, AdapterOfferLane::Experimental, hub_origin,
                           catalog.entries_);
        !r)
        return std::unexpected(r.error());
    return catalog;
}

std::vector<AdapterOffer> OfferCatalog::adapter_offers() const {
    std::vector<AdapterOffer> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_)
        out.push_back(e.offer);
    return out;
}

std::expected<const DownloadableOffer*, OfferUnavailable>
OfferCatalog::downloadable_adapter_offer(std::string_view id) const {
    for (const auto& e : entries_) {
        if (e.offer.id == id && e.offer.installable && !e.download.files.empty()) return &e;
    }
    return std::unexpected(OfferUnavailable{});
}

} // namespace quarn_adapters::offers
