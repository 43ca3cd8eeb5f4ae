#include "quarn_library/json.hpp"

#include "quarn_json/number.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <cmath>
#include <cstdint>

namespace quarn_library::json {

Json text(std::string_view s) {
    return Json(boost::json::string_view(s));
}

namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;

// A finite number in canonical form: json_number of its double.
bool number_is_canonical(const Json& v) {
    const double d = *quarn_json::number_as_double(v);
    if (!std::isfinite(d)) return true; // kept as it is; every writer prints null
    const Json c = quarn_json::json_number(d);
    if (c.kind() != v.kind()) return false;
    if (v.is_double()) return true;
    if (v.is_uint64()) return v.get_uint64() == c.get_uint64();
    return v.get_int64() == c.get_int64();
}

// Most numbers read are canonical already and need no new value: integers within 2^53 held as
// json_number holds them (unsigned unless negative), and doubles with a fraction.
bool plainly_canonical(const Json& v) {
    constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;
    if (v.is_uint64()) return v.get_uint64() <= kTwo53;
    if (v.is_int64()) return v.get_int64() < 0 && v.get_int64() >= -std::int64_t(kTwo53);
    const double d = v.get_double();
    return std::isfinite(d) && d != std::trunc(d);
}

void canonicalise(Json& v) {
    switch (v.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
        if (plainly_canonical(v)) return;
        const double d = *quarn_json::number_as_double(v);
        if (std::isfinite(d)) v = quarn_json::json_number(d);
        return;
    }
    case boost::json::kind::array:
        for (auto& e : v.get_array())
            canonicalise(e);
        return;
    case boost::json::kind::object:
        for (auto& kv : v.get_object())
            canonicalise(kv.value());
        return;
    default:
        return;
    }
}

} // namespace

quarn_json::Result<Json> parse(std::string_view text) {
    auto v = quarn_json::parse(
        text, quarn_json::ParseOptions{quarn_json::DuplicateKeys::LastWins, kMaxDepth});
    if (!v) return v;
    canonicalise(*v);
    return v;
}

void quote(std::string& out, std::string_view text) {
    quarn_json::append_string(out, text);
}

void write_value(std::string& out, const Json& value, std::optional<unsigned> indent,
                 unsigned depth) {
    quarn_json::append_value(
        out, value, quarn_json::WriteOptions{indent.value_or(0), quarn_json::NumberStyle::Js},
        depth);
}

std::string stringify(const Json& value, std::optional<unsigned> indent) {
    std::string out;
    write_value(out, value, indent, 0);
    return out;
}

const Json* get(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    return get(value.get_object(), key);
}

const Json* get(const JsonMap& map, std::string_view key) {
    return map.if_contains(key);
}

void set(JsonMap& map, std::string_view key, Json value) {
    map.insert_or_assign(key, std::move(value));
}

bool equal(const Json& a, const Json& b) {
    const auto da = quarn_json::number_as_double(a);
    const auto db = quarn_json::number_as_double(b);
    if (da || db) return da && db && *da == *db;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case boost::json::kind::null:
        return true;
    case boost::json::kind::bool_:
        return a.get_bool() == b.get_bool();
    case boost::json::kind::string:
        return a.get_string() == b.get_string();
    case boost::json::kind::array: {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!equal(x[i], y[i])) return false;
        return true;
    }
    case boost::json::kind::object: {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) return false;
        auto i = x.begin();
        auto j = y.begin();
        for (; i != x.end(); ++i, ++j)
            if (i->key() != j->key() || !equal(i->value(), j->value())) return false;
        return true;
    }
    default:
        return false;
    }
}

Json canonical(Json value) {
    canonicalise(value);
    return value;
}

bool is_canonical(const Json& v) {
    switch (v.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
        return number_is_canonical(v);
    case boost::json::kind::array:
        for (const auto& e : v.get_array())
            if (!is_canonical(e)) return false;
        return true;
    case boost::json::kind::object:
        for (const auto& kv : v.get_object())
            if (!is_canonical(kv.value())) return false;
        return true;
    default:
        return true;
    }
}

Json to_general(const Json& v) {
    switch (v.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
        const double d = *quarn_json::number_as_double(v);
        if (!std::isfinite(d)) return nullptr;
        if (d == std::trunc(d) && std::fabs(d) <= kMaxSafeInteger)
            return quarn_json::make_signed(static_cast<std::int64_t>(d));
        return Json(d);
    }
    case boost::json::kind::array: {
        boost::json::array out;
        out.reserve(v.get_array().size());
        for (const auto& e : v.get_array())
            out.push_back(to_general(e));
        return Json(std::move(out));
    }
    case boost::json::kind::object: {
        boost::json::object out;
        out.reserve(v.get_object().size());
        for (const auto& kv : v.get_object())
            out.insert_or_assign(kv.key(), to_general(kv.value()));
        return Json(std::move(out));
    }
    default:
        return v;
    }
}

} // namespace quarn_library::json
