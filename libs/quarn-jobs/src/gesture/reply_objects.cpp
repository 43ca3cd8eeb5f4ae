#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_storage/utf8.hpp"

namespace quarn_jobs::gesture {

quarn_json::Value ok(quarn_json::Value data) {
    quarn_json::Object o;
    o.emplace("ok", true);
    o.emplace("data", std::move(data));
    return quarn_json::Value(std::move(o));
}

quarn_json::Value failed(std::string_view text) {
    quarn_json::Object o;
    o.emplace("ok", false);
    o.emplace("error", text);
    return quarn_json::Value(std::move(o));
}

quarn_json::Value coded(std::string_view text, std::string_view code) {
    quarn_json::Object o;
    o.emplace("ok", false);
    o.emplace("error", text);
    o.emplace("code", code);
    return quarn_json::Value(std::move(o));
}

quarn_json::Value no_library() {
    return coded(kNoLibrary, "not_ported");
}

quarn_json::Value path_spec(const std::filesystem::path& path) {
    quarn_json::Object o;
    o.emplace("path", quarn_storage::utf8::lossy(path.native()));
    return quarn_json::Value(std::move(o));
}

} // namespace quarn_jobs::gesture
