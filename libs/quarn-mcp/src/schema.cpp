#include "quarn_mcp/schema.hpp"

#include "quarn_json/utf8.hpp"
#include "quarn_json/writer.hpp"

#include <charconv>
#include <cmath>

namespace quarn_mcp::schema {

namespace {

using quarn_json::Value;

bool matches_type(std::string_view type, const Value& v) {
    if (type == "null") return v.is_null();
    if (type == "boolean") return v.is_bool();
    if (type == "number") return quarn_json::is_number(v);
    if (type == "integer") {
        if (quarn_json::is_integer(v)) return true;
        if (!v.is_double()) return false;
        const double d = v.get_double();
        return std::isfinite(d) && std::trunc(d) == d;
    }
    if (type == "string") return v.is_string();
    if (type == "array") return v.is_array();
    if (type == "object") return v.is_object();
    return false;
}

// Same kind and content; an integer and a double never compare equal.
bool json_equal(const Value& a, const Value& b) {
    if (quarn_json::is_integer(a) && quarn_json::is_integer(b)) {
        const bool an = a.is_int64() && a.get_int64() < 0;
        const bool bn = b.is_int64() && b.get_int64() < 0;
        if (an != bn) return false;
        if (an) return a.get_int64() == b.get_int64();
        const auto au = a.is_uint64() ? a.get_uint64() : static_cast<std::uint64_t>(a.get_int64());
        const auto bu = b.is_uint64() ? b.get_uint64() : static_cast<std::uint64_t>(b.get_int64());
        return au == bu;
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case boost::json::kind::array: {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!json_equal(x[i], y[i])) return false;
        return true;
    }
    case boost::json::kind::object: {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) return false;
        for (const auto& kv : x) {
            const auto* other = y.if_contains(kv.key());
            if (!other || !json_equal(kv.value(), *other)) return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

// The shortest text that reads back as the same double, without exponent or trailing ".0".
std::string bound_text(double d) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string out(buf, r.ptr);
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0')
            out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    return out;
}

std::optional<std::uint64_t> count_keyword(const quarn_json::Object& s, std::string_view name) {
    const auto* v = s.if_contains(name);
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        const auto cp = quarn_json::utf8::decode_at(s, i);
        i += cp.valid ? cp.length : 1;
    }
    return n;
}

} // namespace

void check(const Value& schema, const Value& value, const std::string& path,
           std::vector<std::string>& problems) {
    const auto* s = schema.if_object();
    if (!s) return;
    if (const auto* type = s->if_contains("type"); type && type->is_string()) {
        const std::string_view name = type->get_string();
        if (!matches_type(name, value)) {
            const bool an = name == "array" || name == "object" || name == "integer";
            problems.push_back(path + " must be " + (an ? "an " : "a ") + std::string(name));
            return;
        }
    }
    if (const auto* e = s->if_contains("enum"); e && e->is_array()) {
        bool found = false;
        for (const auto& option : e->get_array())
            found = found || json_equal(option, value);
        if (!found) {
            std::string text = path + " must be one of ";
            bool first = true;
            for (const auto& option : e->get_array()) {
                if (!first) text += ", ";
                first = false;
                text += quarn_json::to_string(option);
            }
            problems.push_back(std::move(text));
        }
    }
    if (auto number = quarn_json::number_as_double(value)) {
        const auto bound = [&](std::string_view name) -> std::optional<double> {
            const auto* b = s->if_contains(name);
            return b ? quarn_json::number_as_double(*b) : std::nullopt;
        };
        if (auto m = bound("minimum"); m && *number < *m)
            problems.push_back(path + " must be at least " + bound_text(*m));
        if (auto m = bound("maximum"); m && *number > *m)
            problems.push_back(path + " must be at most " + bound_text(*m));
        if (auto m = bound("exclusiveMinimum"); m && *number <= *m)
            problems.push_back(path + " must be greater than " + bound_text(*m));
    } else if (value.is_string()) {
        const std::size_t n = scalar_count(value.get_string());
        if (auto l = count_keyword(*s, "minLength"); l && n < *l)
            problems.push_back(path + " must be at least " + std::to_string(*l) + " characters");
        if (auto l = count_keyword(*s, "maxLength"); l && n > *l)
            problems.push_back(path + " must be at most " + std::to_string(*l) + " characters");
    } else if (value.is_array()) {
        const auto& a = value.get_array();
        if (auto l = count_keyword(*s, "maxItems"); l && a.size() > *l)
            problems.push_back(path + " must have at most " + std::to_string(*l) + " items");
        if (const auto* items = s->if_contains("items"))
            for (std::size_t i = 0; i < a.size(); ++i)
                check(*items, a[i], path + "[" + std::to_string(i) + "]", problems);
    } else if (value.is_object()) {
        const auto& o = value.get_object();
        const auto* props_value = s->if_contains("properties");
        const auto* props = props_value ? props_value->if_object() : nullptr;
        if (const auto* required = s->if_contains("required"); required && required->is_array())
            for (const auto& name : required->get_array())
                if (name.is_string() && !o.contains(name.get_string()))
                    problems.push_back(path + "." + std::string(name.get_string()) +
                                       " is required");
        const auto* extra = s->if_contains("additionalProperties");
        const bool closed = extra && extra->is_bool() && !extra->get_bool();
        for (const auto& kv : o) {
            const std::string key(kv.key());
            if (const auto* sub = props ? props->if_contains(kv.key()) : nullptr)
                check(*sub, kv.value(), path + "." + key, problems);
            else if (closed)
                problems.push_back(path + "." + key + " is not a known field");
        }
    }
}

std::vector<std::string> validate(const Value& schema, const Value& value,
                                  const std::string& path) {
    std::vector<std::string> problems;
    check(schema, value, path, problems);
    return problems;
}

} // namespace quarn_mcp::schema
