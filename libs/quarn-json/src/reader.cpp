#include "quarn_json/reader.hpp"

namespace quarn_json {

Result<Value> parse(std::string_view text, ParseOptions options) {
    TextIn in(text, TextOptions{options.max_depth});
    auto v = in.take(options.duplicates);
    if (!v) return v;
    if (auto r = in.finish(); !r) return std::unexpected(r.error());
    return v;
}

} // namespace quarn_json
