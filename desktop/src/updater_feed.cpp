#include "quarn_desktop_lib/updater_feed.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

namespace quarn_desktop_lib::updater_feed {

namespace {

std::optional<boost::urls::url> normalised(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    boost::urls::url u(*parsed);
    u.normalize();
    return u;
}

} // namespace

std::optional<std::string> inside_feed(std::string_view base, std::string_view url) {
    auto feed = normalised(base);
    auto address = normalised(url);
    if (!feed || !address) return std::nullopt;
    if (feed->scheme() != address->scheme() ||
        feed->encoded_authority() != address->encoded_authority())
        return std::nullopt;
    std::vector<std::string> folder;
    for (auto segment : feed->encoded_segments())
        folder.emplace_back(segment);
    // "https://host/" has one empty segment: the root, below which everything lies.
    if (folder.size() == 1 && folder.front().empty()) folder.clear();
    std::vector<std::string> path;
    for (auto segment : address->encoded_segments())
        path.emplace_back(segment);
    // A dot segment left after normalising (written percent-encoded, say) is one a server may
    // still resolve: it is no address inside the feed.
    for (const auto& segment : address->segments())
        if (segment == "." || segment == "..") return std::nullopt;
    if (path.size() <= folder.size() || !std::equal(folder.begin(), folder.end(), path.begin()))
        return std::nullopt;
    return std::string(address->buffer());
}

quarn_json::Result<Manifest> read_manifest(std::string_view text) {
    return quarn_json::from_text<Manifest>(text);
}

std::expected<Latest, std::string> parse_latest(std::string_view text, std::string_view platform) {
    auto manifest = read_manifest(text);
    if (!manifest)
        return std::unexpected("latest.json is malformed: " + manifest.error().display());
    std::string version = std::move(manifest->version);
    if (version.starts_with('v')) version.erase(0, 1);
    const auto entry = manifest->platforms.find(std::string(platform));
    if (entry == manifest->platforms.end())
        return std::unexpected("latest.json has no " + std::string(platform) + " entry");
    return Latest{std::move(version), std::move(entry->second.url)};
}

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
    if (s.empty()) return std::unexpected("empty " + std::string(what) + " version number");
    if (!is_digits(s))
        return std::unexpected("unexpected character in " + std::string(what) +
                               " version number \"" + std::string(s) + "\"");
    if (s.size() > 1 && s[0] == '0')
        return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::unexpected("value of " + std::string(what) + " version number exceeds u64");
    return n;
}

std::expected<std::vector<Version::Identifier>, std::string>
identifiers(std::string_view s, std::string_view what, bool numeric_rules) {
    std::vector<Version::Identifier> out;
    for (std::size_t start = 0;;) {
        const std::size_t dot = s.find('.', start);
        const std::string_view part =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty())
            return std::unexpected("empty identifier segment in " + std::string(what));
        for (char c : part)
            if (!is_identifier_char(c))
                return std::unexpected("unexpected character '" + std::string(1, c) + "' in " +
                                       std::string(what));
        if (is_digits(part)) {
            if (numeric_rules && part.size() > 1 && part[0] == '0')
                return std::unexpected("invalid leading zero in " + std::string(what) +
                                       " identifier");
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
            if (ec == std::errc() && end == part.data() + part.size())
                out.emplace_back(n);
            else if (numeric_rules)
                return std::unexpected("value of " + std::string(what) + " identifier exceeds u64");
            else
                out.emplace_back(std::string(part));
        } else {
            out.emplace_back(std::string(part));
        }
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// Numeric identifiers order below alphanumeric ones; a longer list after its own prefix.
int compare_lists(const std::vector<Version::Identifier>& a,
                  const std::vector<Version::Identifier>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i].index() != b[i].index()) return a[i].index() < b[i].index() ? -1 : 1;
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

} // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
    if (text.empty())
        return std::unexpected(std::string("empty string, expected a semver version"));
    std::string_view rest = text;
    Version v;
    const std::size_t plus = rest.find('+');
    std::string_view build;
    if (plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        if (build.empty()) return std::unexpected(std::string("empty build metadata"));
    }
    const std::size_t dash = rest.find('-');
    std::string_view pre;
    if (dash != std::string_view::npos) {
        pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        if (pre.empty()) return std::unexpected(std::string("empty pre-release"));
    }
    const char* names[] = {"major", "minor", "patch"};
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
        if (i < 2 && dot == std::string_view::npos)
            return std::unexpected("unexpected end of input while parsing " +
                                   std::string(names[i + 1]) + " version number");
        auto n = number(rest.substr(0, dot), names[i]);
        if (!n) return std::unexpected(std::move(n.error()));
        *parts[i] = *n;
        if (i < 2) rest = rest.substr(dot + 1);
    }
    if (!pre.empty()) {
        auto ids = identifiers(pre, "pre-release", true);
        if (!ids) return std::unexpected(std::move(ids.error()));
        v.pre = std::move(*ids);
    }
    if (!build.empty()) {
        auto ids = identifiers(build, "build metadata", false);
        if (!ids) return std::unexpected(std::move(ids.error()));
        v.build = std::move(*ids);
    }
    return v;
}

int compare(const Version& a, const Version& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A release orders after its own pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    return compare_lists(a.pre, b.pre);
}

std::expected<bool, std::string> is_newer(std::string_view candidate, std::string_view current) {
    auto c = parse_version(candidate);
    if (!c) return std::unexpected("bad version " + std::string(candidate) + ": " + c.error());
    auto r = parse_version(current);
    if (!r) return std::unexpected("bad version " + std::string(current) + ": " + r.error());
    return compare(*c, *r) > 0;
}

} // namespace quarn_desktop_lib::updater_feed
