#include "quarn_core/tracing.hpp"

#include "quarn_json/writer.hpp"

#include <cmath>

namespace quarn_core::tracing {

quarn_json::Value field_value(const FieldValue& value) {
    struct Visitor {
        quarn_json::Value operator()(double d) const {
            if (!std::isfinite(d)) return nullptr;
            return quarn_json::Value(d);
        }
        quarn_json::Value operator()(std::int64_t i) const { return quarn_json::make_signed(i); }
        quarn_json::Value operator()(std::uint64_t u) const { return quarn_json::Value(u); }
        quarn_json::Value operator()(bool b) const { return quarn_json::Value(b); }
        quarn_json::Value operator()(const std::string& s) const {
            return quarn_json::Value(boost::json::string_view(s));
        }
        quarn_json::Value operator()(const ErrorText& e) const {
            return quarn_json::Value(boost::json::string_view(e.text));
        }
        quarn_json::Value operator()(const DebugText& d) const {
            return quarn_json::Value(boost::json::string_view(d.text));
        }
    };
    return std::visit(Visitor{}, value);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    if (!quarn_log::enabled()) return;
    quarn_log::Fields out;
    out.reserve(fields.size());
    for (const auto& f : fields)
        out.emplace_back(std::string(f.name), field_value(f.value));
    quarn_log::emit(level, target, message, out);
}

void emit_fields(Level level, std::string_view target, std::span<const Field> fields) {
    if (!quarn_log::enabled()) return;
    std::string message;
    quarn_log::Fields out;
    out.reserve(fields.size());
    for (const auto& f : fields) {
        auto value = field_value(f.value);
        if (f.name != "message") {
            out.emplace_back(std::string(f.name), std::move(value));
            continue;
        }
        if (value.is_string())
            message = std::string(value.get_string());
        else
            message = quarn_json::to_string(value);
    }
    quarn_log::emit(level, target, message, out);
}

} // namespace quarn_core::tracing
