#include "quarn_media/routes.hpp"

#include "quarn_json/utf8.hpp"
#include "quarn_storage/utf8.hpp"

#include <boost/url/pct_string_view.hpp>

#include <array>
#include <vector>

namespace quarn_media::routes {

namespace {

constexpr std::size_t kMaxParam = 128;
constexpr std::string_view kPrefix = "/v1/media/";

bool param_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Identifiers are ASCII, where Unicode lower-casing is ASCII folding.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

enum class Route { Track, Stem, Probe };

struct Match {
    Route route;
    std::vector<std::string_view> raw; // the path parameters, still percent-encoded
};

// The route whose shape the path has: a fixed prefix, then exactly as many non-empty segments
// as the route has parameters.
std::optional<Match> match(std::string_view path) {
    if (!path.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = path.substr(kPrefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view name = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
    std::vector<std::string_view> segments;
    for (;;) {
        const auto next = rest.find('/');
        segments.push_back(rest.substr(0, next));
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
    }
    for (auto s : segments)
        if (s.empty()) return std::nullopt;
    if (name == "track" && segments.size() == 1) return Match{Route::Track, segments};
    if (name == "stem" && segments.size() == 3) return Match{Route::Stem, segments};
    if (name == "probe" && segments.size() == 1) return Match{Route::Probe, segments};
    return std::nullopt;
}

// A parameter that is not valid percent-encoding or does not decode to UTF-8 is rejected.
std::optional<std::string> decode(std::string_view raw) {
    auto encoded = boost::urls::make_pct_string_view(raw);
    if (!encoded) return std::nullopt;
    std::string out = encoded->decode();
    if (!quarn_json::utf8::is_valid(out)) return std::nullopt;
    return out;
}

} // namespace

std::string_view debug_text(ProbeMediaKind kind) {
    return kind == ProbeMediaKind::Source ? "Source" : "Result";
}

bool is_identifier(std::string_view text) {
    if (text.empty() || text.size() > kMaxParam) return false;
    for (const char c : text)
        if (!param_char(c)) return false;
    return true;
}

bool is_role(std::string_view text) {
    if (text.empty() || text.size() > kMaxParam) return false;
    bool segment_empty = true;
    for (const char c : text) {
        if (c == '.') {
            if (segment_empty) return false;
            segment_empty = true;
        } else if (param_char(c)) {
            segment_empty = false;
        } else {
            return false;
        }
    }
    return !segment_empty;
}

std::optional<std::string> range_of(std::optional<std::string_view> raw) {
    if (!raw) return std::nullopt;
    return quarn_storage::utf8::lossy(*raw);
}

boost::asio::awaitable<MediaResponse> MediaRoutes::serve(std::string label, std::string method,
                                                         std::optional<std::string> range,
                                                         MediaPath path,
                                                         std::string content_type) const {
    auto responding =
        file::respond(std::move(label), std::move(method), std::move(range), std::move(path),
                      std::move(content_type), slice_bytes, on_error);
    co_return co_await std::move(responding);
}

boost::asio::awaitable<MediaResponse>
MediaRoutes::track(std::string method, std::optional<std::string> range, std::string id) const {
    if (!is_identifier(id) || !track_lookup) co_return server::not_found();
    auto looking = track_lookup->track_media(id);
    auto found = co_await std::move(looking);
    if (!found) co_return server::not_found();
    auto serving = serve("track " + id, std::move(method), std::move(range), std::move(found->path),
                         file::media_mime(found->format));
    co_return co_await std::move(serving);
}

boost::asio::awaitable<MediaResponse> MediaRoutes::stem(std::string method,
                                                        std::optional<std::string> range,
                                                        std::string track_id, std::string set_id,
                                                        std::string role) const {
    if (!is_identifier(track_id) || !is_identifier(set_id) || !is_role(role) || !stem_lookup)
        co_return server::not_found();
    std::string track = lower_ascii(track_id);
    std::string label = "stem " + track + "/" + set_id + "/" + role;
    auto looking = stem_lookup->stem_file(std::move(track), set_id, role);
    auto found = co_await std::move(looking);
    if (!found) co_return server::not_found();
    auto serving = serve(std::move(label), std::move(method), std::move(range), std::move(*found),
                         "audio/wav");
    co_return co_await std::move(serving);
}

boost::asio::awaitable<MediaResponse>
MediaRoutes::probe(std::string method, std::optional<std::string> range, std::string kind) const {
    std::optional<ProbeMediaKind> which;
    if (kind == "source") which = ProbeMediaKind::Source;
    if (kind == "result") which = ProbeMediaKind::Result;
    if (!which || !probe_lookup) co_return server::not_found();
    auto looking = probe_lookup->probe_file(*which);
    auto found = co_await std::move(looking);
    if (!found) co_return server::not_found();
    auto serving = serve("probe " + std::string(debug_text(*which)), std::move(method),
                         std::move(range), std::move(*found), "audio/wav");
    co_return co_await std::move(serving);
}

bool MediaRouter::claims(std::string_view path) const {
    return match(path).has_value();
}

boost::asio::awaitable<MediaResponse> MediaRouter::handle(MediaRequest request) const {
    auto matched = match(request.path);
    if (!matched) co_return server::finish(server::not_found());
    std::vector<std::string> params;
    for (auto raw : matched->raw) {
        auto decoded = decode(raw);
        if (!decoded) co_return server::finish(server::not_found());
        params.push_back(std::move(*decoded));
    }
    const std::shared_ptr<const MediaRoutes> routes = routes_; // held for the whole request
    MediaResponse reply;
    switch (matched->route) {
    case Route::Track: {
        auto op = routes->track(std::move(request.method), std::move(request.range),
                                std::move(params[0]));
        reply = co_await std::move(op);
        break;
    }
    case Route::Stem: {
        auto op = routes->stem(std::move(request.method), std::move(request.range),
                               std::move(params[0]), std::move(params[1]), std::move(params[2]));
        reply = co_await std::move(op);
        break;
    }
    case Route::Probe: {
        auto op = routes->probe(std::move(request.method), std::move(request.range),
                                std::move(params[0]));
        reply = co_await std::move(op);
        break;
    }
    }
    co_return server::finish(std::move(reply));
}

MediaRouter media_router(MediaRoutes routes) {
    return MediaRouter(std::make_shared<const MediaRoutes>(std::move(routes)));
}

} // namespace quarn_media::routes
