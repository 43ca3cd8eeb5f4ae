#include "quarn_media/server.hpp"

namespace quarn_media::server {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

} // namespace

void MediaResponse::set(std::string_view name, std::string_view value) {
    for (auto it = headers.begin(); it != headers.end();) {
        if (iequals(it->first, name))
            it = headers.erase(it);
        else
            ++it;
    }
    headers.emplace_back(std::string(name), std::string(value));
}

const std::string* MediaResponse::get(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return &v;
    return nullptr;
}

MediaResponse not_found() {
    MediaResponse r;
    r.status = 404;
    r.set("content-length", "0");
    return r;
}

MediaResponse harden(MediaResponse response) {
    response.set("cache-control", "no-store");
    response.set("referrer-policy", "no-referrer");
    return response;
}

MediaResponse finish(MediaResponse response) {
    response = harden(std::move(response));
    if (response.status >= 400) response.set("x-content-type-options", "nosniff");
    return response;
}

} // namespace quarn_media::server
