#include "gzip.hpp"

#include <zlib.h>

#include <limits>

namespace quarn_storage::diag {

std::expected<std::string, std::string> gzip(std::string_view bytes, int level) {
    z_stream z{};
    // 15 window bits plus 16: a gzip wrapper instead of a zlib one.
    if (int rc = deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
        return std::unexpected(std::string(zError(rc)));
    }
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    if (bytes.size() > std::numeric_limits<uInt>::max() ||
        out.size() > std::numeric_limits<uInt>::max()) {
        deflateEnd(&z);
        return std::unexpected(std::string("input too large to compress"));
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const std::string message = z.msg != nullptr ? z.msg : zError(rc);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::unexpected(message);
    return out;
}

} // namespace quarn_storage::diag
