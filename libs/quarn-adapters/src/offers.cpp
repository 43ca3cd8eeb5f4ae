#include "quarn_adapters/offers.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace quarn_adapters::offers {

namespace builtin_data {
extern const std::string_view kCommunity;
extern const std::string_view kExperimental;
} // namespace builtin_data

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

CatalogError malformed(std::string id, std::string label, AdapterOfferLane lane) {
    return CatalogError{CatalogError::Kind::Malformed, lane, std::move(id), std::move(label)};
}

// The failed check's label, or nothing when the entry passes. The id has been checked already.
// The checks that need catalogue data (publisher, description, terms, source, revision, the byte
// sum) hold for installable entries only: an entry listed for display may lack that data.
std::optional<std::string> check_entry(const Object& o, AdapterOfferLane lane) {
    const Value* installable = o.if_contains("installable");
    const bool for_install = installable && installable->is_bool() && installable->get_bool();
    if (!non_empty_string(o.if_contains("name")) ||
        (for_install && (!non_empty_string(o.if_contains("maker")) ||
                         !non_empty_string(o.if_contains("description")))))
        return "identity copy";
    const Value* tags = o.if_contains("tags");
    if (!tags || !tags->is_array() || tags->get_array().empty() ||
        !std::all_of(tags->get_array().begin(), tags->get_array().end(),
                     [](const Value& t) { return non_empty_string(&t); }))
        return "tags";
    if (!is_tag_of<quarn_contract::adapters::ImportedAdapterFormat>(o.if_contains("format")))
        return "format";
    const Value* source = o.if_contains("sourceUrl");
    if (for_install && (!source || !source->is_string() || source->get_string().size() <= 7 ||
                        !std::string_view(source->get_string()).starts_with("https://")))
        return "source url";
    const Value* revision = o.if_contains("sourceRevision");
    if (for_install && !lower_hex(revision, 40)) return "source revision";
    if (!non_empty_string(o.if_contains("claimedLicense")) ||
        (for_install && !non_empty_string(o.if_contains("terms"))) ||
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
    return std::nullopt;
}

} // namespace

std::expected<double, CatalogError>
validate_file(std::string_view offer_id, const quarn_json::Value& file, std::string_view revision,
              std::string_view hub_origin, AdapterOfferLane lane) {
    const auto bad = [&](std::string label) {
        return std::unexpected(malformed(std::string(offer_id), std::move(label), lane));
    };
    if (!non_empty_string(member(file, "path"))) return bad("download file path");
    const auto size = positive_number(member(file, "bytes"));
    if (!size) return bad("download file bytes");
    if (!lower_hex(member(file, "sha256"), 64)) return bad("download file sha256");
    // The origin's own length decides the prefix, so another configured hub is checked whole.
    const std::string host_prefix = std::string(hub_origin) + "/";
    const Value* url = member(file, "url");
    if (!url || !url->is_string() || !std::string_view(url->get_string()).starts_with(host_prefix))
        return bad("download file url host");
    const std::string pin = "/resolve/" + std::string(revision) + "/";
    if (std::string_view(url->get_string()).find(pin) == std::string_view::npos)
        return bad("download file revision pin");
    return *size;
}

std::expected<DownloadableOffer, CatalogError>
validate_offer(const quarn_json::Value& entry, AdapterOfferLane lane, std::string_view hub_origin) {
    const Value* id = member(entry, "id");
    if (!non_empty_string(id)) return std::unexpected(malformed("(missing id)", "id", lane));
    const std::string id_text(id->get_string());
    const auto bad = [&](std::string label) {
        return std::unexpected(malformed(id_text, std::move(label), lane));
    };
    const Object& o = entry.get_object();
    if (auto label = check_entry(o, lane)) return bad(*label);

    const bool installable = o.at("installable").get_bool();
    const Value* revision = o.if_contains("sourceRevision");
    const std::string_view pinned =
        revision && revision->is_string() ? std::string_view(revision->get_string()) : "";
    const auto& files = o.at("download").get_object().at("files").get_array();
    double sum = 0;
    for (const Value& file : files) {
        auto size = validate_file(id_text, file, pinned, hub_origin, lane);
        if (!size) return std::unexpected(std::move(size.error()));
        sum += *size;
    }
    if (installable && files.empty()) return bad("installable without files");
    const Value* bytes = o.if_contains("bytes");
    const auto total = bytes ? quarn_json::number_as_double(*bytes) : std::nullopt;
    if (!total || (installable && *total != sum))
        return bad("bytes must equal the sum of download file bytes");
    auto read = quarn_json::from_value<DownloadableOffer>(entry);
    if (!read) return bad(read.error().message);
    return std::move(*read);
}

std::expected<std::vector<DownloadableOffer>, CatalogError>
validate_offers(const quarn_json::Value& document, AdapterOfferLane lane,
                std::string_view hub_origin) {
    if (!document.is_array())
        return std::unexpected(CatalogError{CatalogError::Kind::NotArray, lane, {}, {}});
    std::vector<DownloadableOffer> out;
    std::set<std::string, std::less<>> ids;
    for (const Value& entry : document.get_array()) {
        auto offer = validate_offer(entry, lane, hub_origin);
        if (!offer) return std::unexpected(std::move(offer.error()));
        ids.insert(offer->offer.id);
        out.push_back(std::move(*offer));
    }
    if (ids.size() < out.size())
        return std::unexpected(CatalogError{CatalogError::Kind::RepeatsId, lane, {}, {}});
    return out;
}

namespace {

std::expected<void, CatalogError> load_lane(std::string_view text, AdapterOfferLane lane,
                                            std::string_view hub_origin,
                                            std::vector<DownloadableOffer>& out) {
    auto parsed = quarn_json::parse(text);
    if (!parsed)
        return std::unexpected(
            CatalogError{CatalogError::Kind::NotJson, lane, parsed.error().display(), {}});
    auto offers = validate_offers(*parsed, lane, hub_origin);
    if (!offers) return std::unexpected(std::move(offers.error()));
    for (auto& offer : *offers)
        out.push_back(std::move(offer));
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

std::expected<const OfferCatalog*, error::AdapterError> OfferCatalog::builtin() {
    // Parsed once; a failure of the embedded data is kept as its text for the process.
    static const auto loaded = []() -> std::expected<OfferCatalog, std::string> {
        auto catalog = from_json(builtin_data::kCommunity, builtin_data::kExperimental);
        if (!catalog) return std::unexpected(catalog.error().display());
        return std::move(*catalog);
    }();
    if (!loaded) return std::unexpected(error::msg(loaded.error()));
    return &*loaded;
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
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const auto& e) { return e.offer.id == id; });
    if (it == entries_.end() || !it->offer.installable || it->download.files.empty())
        return std::unexpected(OfferUnavailable{});
    return &*it;
}

} // namespace quarn_adapters::offers
