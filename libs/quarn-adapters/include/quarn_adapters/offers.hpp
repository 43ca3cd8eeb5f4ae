#pragma once
// The curated offer catalogue: two JSON arrays (the "community" lane, then the "experimental"
// one) checked entry by entry when loaded, and the look-up of an offer for installation.
#include "quarn_adapters/error.hpp"
#include "quarn_contract/adapters.hpp"
#include "quarn_json/value.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_adapters::offers {

using quarn_contract::adapters::AdapterOffer;
using quarn_contract::adapters::AdapterOfferLane;

// The public model hub's origin (scheme and host, no trailing "/"): every download URL starts
// with it followed by "/". A setting; this is its default.
inline constexpr std::string_view kDefaultHubOrigin = "https://huggingface.co";

struct DownloadableAdapterFile {
    std::string path;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string url;

    bool operator==(const DownloadableAdapterFile&) const = default;
    static constexpr std::string_view json_name = "DownloadableAdapterFile";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        using F = DownloadableAdapterFile;
        return quarn_json::Fields{field("path", &F::path), field("bytes", &F::bytes),
                                  field("sha256", &F::sha256), field("url", &F::url)};
    }
};

struct OfferDownload {
    std::vector<DownloadableAdapterFile> files;

    bool operator==(const OfferDownload&) const = default;
    static constexpr std::string_view json_name = "OfferDownload";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{quarn_json::field("files", &OfferDownload::files)};
    }
};

// A catalogue entry: the offer's twenty keys and "download" in one object.
struct DownloadableOffer {
    AdapterOffer offer;
    OfferDownload download;

    bool operator==(const DownloadableOffer&) const = default;
    static constexpr std::string_view json_name = "DownloadableOffer";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::fields_cat(
            AdapterOffer::fields_at(&DownloadableOffer::offer),
            quarn_json::Fields{quarn_json::field("download", &DownloadableOffer::download)});
    }
};

// Why the catalogue did not load.
struct CatalogError {
    enum class Kind : std::uint8_t { NotJson, NotArray, RepeatsId, Malformed };
    Kind kind = Kind::Malformed;
    AdapterOfferLane lane = AdapterOfferLane::Community;
    std::string detail; // NotJson: the parser's message; Malformed: the entry's id
    std::string label;  // Malformed: the failed check, or the record reader's message

    // "Curated community offer data is not valid JSON: …", "… is not an array",
    // "… repeats an id", "Malformed curated style offer <id>: <label>".
    std::string display() const;
};

inline constexpr std::string_view kOfferUnavailable =
    "This community style is not available for in-app installation";

struct OfferUnavailable {
    std::string display() const { return std::string(kOfferUnavailable); }
};

// The checks of one lane document (already parsed), one entry and one download file, in the
// catalogue's order; the first failure is returned. validate_file gives the file's size.
std::expected<std::vector<DownloadableOffer>, CatalogError>
validate_offers(const quarn_json::Value& document, AdapterOfferLane lane,
                std::string_view hub_origin = kDefaultHubOrigin);
std::expected<DownloadableOffer, CatalogError>
validate_offer(const quarn_json::Value& entry, AdapterOfferLane lane,
               std::string_view hub_origin = kDefaultHubOrigin);
std::expected<double, CatalogError>
validate_file(std::string_view offer_id, const quarn_json::Value& file, std::string_view revision,
              std::string_view hub_origin = kDefaultHubOrigin,
              AdapterOfferLane lane = AdapterOfferLane::Community);

class OfferCatalog {
public:
    // The catalogue built into the Core, parsed on first use; a failure of the embedded data is
    // the same message error on every call.
    static std::expected<const OfferCatalog*, error::AdapterError> builtin();

    // Checks and reads both lanes; the first failure ends the load.
    static std::expected<OfferCatalog, CatalogError>
    from_json(std::string_view community_json, std::string_view experimental_json,
              std::string_view hub_origin = kDefaultHubOrigin);

    // Every entry, community lane first, each lane in catalogue order.
    const std::vector<DownloadableOffer>& entries() const { return entries_; }
    std::vector<AdapterOffer> adapter_offers() const;
    // The first entry with this id, when it is installable and has download files.
    std::expected<const DownloadableOffer*, OfferUnavailable>
    downloadable_adapter_offer(std::string_view id) const;

private:
    std::vector<DownloadableOffer> entries_;
};

} // namespace quarn_adapters::offers
