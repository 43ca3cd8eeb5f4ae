#include "quarn_processors/config.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/hash.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace quarn_processors::config {

namespace {

// The text's UTF-16 code units; the text is valid UTF-8 (it came from a JSON value).
std::u16string utf16_units(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = quarn_json::utf8::decode_at(text, i);
        char32_t cp = decoded.value;
        i += decoded.length;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

void append_canonical(std::string& out, const quarn_json::Value& value) {
    switch (value.kind()) {
    case boost::json::kind::null:
        out += "null";
        return;
    case boost::json::kind::bool_:
        out += value.get_bool() ? "true" : "false";
        return;
    case boost::json::kind::uint64:
        out += std::to_string(value.get_uint64());
        return;
    case boost::json::kind::int64:
        out += std::to_string(value.get_int64());
        return;
    case boost::json::kind::double_:
        out += quarn_contract::jsstr::js_number_to_string(value.get_double());
        return;
    case boost::json::kind::string:
        out += string(std::string_view(value.get_string()));
        return;
    case boost::json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value.get_array()) {
            if (!first) out += ',';
            first = false;
            append_canonical(out, item);
        }
        out += ']';
        return;
    }
    case boost::json::kind::object: {
        const auto& object = value.get_object();
        std::vector<std::pair<std::u16string, const boost::json::key_value_pair*>> members;
        members.reserve(object.size());
        for (const auto& member : object)
            members.emplace_back(utf16_units(std::string_view(member.key())), &member);
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        bool first = true;
        for (const auto& [units, member] : members) {
            if (!first) out += ',';
            first = false;
            out += string(std::string_view(member->key()));
            out += ':';
            append_canonical(out, member->value());
        }
        out += '}';
        return;
    }
    }
}

} // namespace

quarn_json::Object config_object(const ProcessorConfig& config) {
    quarn_json::Object out;
    for (const auto& [capability, settings] : config)
        out[quarn_json::tag_of(capability)] = settings;
    return out;
}

std::string canonical_json(const quarn_json::Value& value) {
    std::string out;
    append_canonical(out, value);
    return out;
}

std::string string(std::string_view text) {
    std::string out;
    quarn_json::append_string(out, text);
    return out;
}

std::string processor_config_hash(const ProcessorConfig& config) {
    const quarn_json::Value object(config_object(config));
    return quarn_storage::hash::sha256_hex(canonical_json(object));
}

} // namespace quarn_processors::config

namespace quarn_processors {

std::int64_t date_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

} // namespace quarn_processors
