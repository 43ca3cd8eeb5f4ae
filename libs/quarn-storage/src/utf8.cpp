#include "quarn_storage/utf8.hpp"

#include "quarn_json/utf8.hpp"

namespace quarn_storage::utf8 {

bool valid(std::string_view bytes) {
    return quarn_json::utf8::is_valid(bytes);
}

std::string lossy(std::string_view bytes) {
    std::string out;
    std::size_t run = 0; // start of the pending well-formed run
    bool replaced = false;
    for (std::size_t i = 0; i < bytes.size();) {
        const quarn_json::utf8::CodePoint cp = quarn_json::utf8::decode_at(bytes, i);
        if (!cp.valid) {
            if (!replaced) out.reserve(bytes.size() + 8);
            replaced = true;
            out.append(bytes.substr(run, i - run));
            out.append(quarn_json::utf8::kReplacement);
            run = i + cp.length;
        }
        i += cp.length;
    }
    if (!replaced) return std::string(bytes);
    out.append(bytes.substr(run));
    return out;
}

} // namespace quarn_storage::utf8
