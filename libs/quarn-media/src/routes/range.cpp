#include "quarn_media/range.hpp"

#include "quarn_http1/range.hpp"

#include <limits>

namespace quarn_media::range {

namespace {

using quarn_http1::range::ByteRange;

// The method upper-cased; Unicode upper-casing agrees with ASCII folding for every text that
// could become "GET" or "HEAD".
std::string upper(std::string_view method) {
    std::string out(method);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string number(std::uint64_t v) {
    return std::to_string(v);
}

} // namespace

MediaPlan plan_media_response(std::string_view method, std::optional<std::string_view> range,
                              std::uint64_t size, std::string_view content_type) {
    MediaPlan plan;
    const std::string m = upper(method);
    const bool get = m == "GET";
    if (!get && m != "HEAD") {
        plan.status = 405;
        plan.headers["Allow"] = "GET, HEAD";
        plan.headers["Content-Length"] = "0";
        return plan;
    }
    plan.headers["Accept-Ranges"] = "bytes";
    plan.headers["Content-Type"] = std::string(content_type);
    if (get) {
        const ByteRange asked = quarn_http1::range::parse(range, size);
        if (asked.kind == ByteRange::Kind::Range) {
            plan.status = 206;
            plan.headers["Content-Length"] = number(asked.end - asked.start + 1);
            plan.headers["Content-Range"] =
                "bytes " + number(asked.start) + "-" + number(asked.end) + "/" + number(size);
            plan.body.emplace(asked.start, asked.end);
            return plan;
        }
        if (asked.kind == ByteRange::Kind::Unsatisfiable) {
            plan.status = 416;
            plan.headers["Content-Length"] = "0";
            plan.headers["Content-Range"] = "bytes */" + number(size);
            return plan;
        }
    }
    plan.status = 200;
    plan.headers["Content-Length"] = number(size);
    if (get && size > 0) plan.body.emplace(0, size - 1);
    return plan;
}

} // namespace quarn_media::range

namespace quarn_media::slice {

range::MediaPlan plan_sliced_media_response(std::string_view method,
                                            std::optional<std::string_view> range,
                                            std::uint64_t size, std::string_view content_type,
                                            std::uint64_t slice_bytes) {
    range::MediaPlan plan = range::plan_media_response(method, range, size, content_type);
    if (plan.status != 206 || !plan.body) return plan;
    const auto [start, end] = *plan.body;
    const std::uint64_t extra = slice_bytes == 0 ? 0 : slice_bytes - 1;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t last = start > kMax - extra ? kMax : start + extra;
    if (last < end) {
        plan.body.emplace(start, last);
        plan.headers["Content-Length"] = std::to_string(last - start + 1);
        plan.headers["Content-Range"] = "bytes " + std::to_string(start) + "-" +
                                        std::to_string(last) + "/" + std::to_string(size);
    }
    return plan;
}

} // namespace quarn_media::slice
