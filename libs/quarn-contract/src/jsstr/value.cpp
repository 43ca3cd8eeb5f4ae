#include "quarn_contract/jsstr/value.hpp"

#include "quarn_contract/jsstr/number.hpp"

namespace quarn_contract::jsstr {

namespace {

constexpr std::string_view kAbsentKey{"\0undefined", 10};
constexpr std::string_view kObjectKey{"\0object", 7};

void append_js_string(std::string& out, const quarn_json::Value& v) {
    switch (v.kind()) {
    case boost::json::kind::null:
        out += "null";
        return;
    case boost::json::kind::bool_:
        out += v.get_bool() ? "true" : "false";
        return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
        append_js_number(out, *quarn_json::number_as_double(v));
        return;
    case boost::json::kind::string:
        out += std::string_view(v.get_string());
        return;
    case boost::json::kind::array: {
        // Array#join: null elements give the empty text; nested arrays join the same way.
        bool first = true;
        for (const quarn_json::Value& e : v.get_array()) {
            if (!first) out.push_back(',');
            first = false;
            if (!e.is_null()) append_js_string(out, e);
        }
        return;
    }
    case boost::json::kind::object:
        out += "[object Object]";
        return;
    }
}

} // namespace

std::string js_string(const quarn_json::Value& v) {
    std::string out;
    append_js_string(out, v);
    return out;
}

std::string js_string_opt(const quarn_json::Value* v) {
    return v ? js_string(*v) : std::string("undefined");
}

std::string js_string_opt(const std::optional<quarn_json::Value>& v) {
    return js_string_opt(v ? &*v : nullptr);
}

std::string scalar_key(const quarn_json::Value* v) {
    if (!v) return std::string(kAbsentKey);
    switch (v->kind()) {
    case boost::json::kind::bool_:
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
    case boost::json::kind::string:
        return js_string(*v);
    case boost::json::kind::null:
    case boost::json::kind::array:
    case boost::json::kind::object:
        break;
    }
    return std::string(kObjectKey);
}

std::string scalar_key(const std::optional<quarn_json::Value>& v) {
    return scalar_key(v ? &*v : nullptr);
}

} // namespace quarn_contract::jsstr
