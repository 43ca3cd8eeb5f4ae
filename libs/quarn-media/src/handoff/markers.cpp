#include "quarn_media/handoff.hpp"

#include "fixed.hpp"

#include <unordered_map>

namespace quarn_media::handoff::markers {

std::vector<std::string> section_names(std::span<const std::int32_t> labels) {
    // Position among the distinct labels (first appearance first) and the count so far.
    struct Seen {
        std::size_t position;
        std::uint64_t count;
    };
    std::unordered_map<std::int32_t, Seen> seen;
    std::vector<std::string> out;
    out.reserve(labels.size());
    for (const std::int32_t label : labels) {
        auto [it, fresh] = seen.try_emplace(label, Seen{seen.size(), 0});
        const std::uint64_t n = ++it->second.count;
        const std::size_t k = it->second.position;
        if (k <= 25)
            out.push_back(std::string(1, static_cast<char>('A' + k)) + std::to_string(n));
        else
            out.push_back("S" + std::to_string(k + 1) + "-" + std::to_string(n));
    }
    return out;
}

std::string csv(std::span<const HandoffMarker> markers) {
    std::string out = "index,name,start_sec,end_sec,bars\n";
    std::size_t i = 0;
    for (const HandoffMarker& m : markers) {
        out += std::to_string(++i);
        out += ',';
        if (m.name.find_first_of(",\"\r\n") == std::string::npos) {
            out += m.name;
        } else {
            out += '"';
            for (const char c : m.name) {
                if (c == '"') out += '"';
                out += c;
            }
            out += '"';
        }
        out += ',' + detail::fixed3(m.start_sec) + ',' + detail::fixed3(m.end_sec) + ',' +
               std::to_string(m.bars) + '\n';
    }
    return out;
}

} // namespace quarn_media::handoff::markers
