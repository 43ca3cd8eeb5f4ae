#include "quarn_core/log_layer.hpp"

#include "quarn_json/writer.hpp"

#include <cmath>

namespace quarn_core::log_layer {

std::optional<LogLevel> level_of(tracing::Level level, std::string_view target) {
    switch (level) {
    case tracing::Level::Trace:
        return std::nullopt;
    case tracing::Level::Debug:
        if (target.starts_with("quarn")) return LogLevel::Debug;
        return std::nullopt;
    case tracing::Level::Info:
        return LogLevel::Info;
    case tracing::Level::Warn:
        return LogLevel::Warn;
    case tracing::Level::Error:
        return LogLevel::Error;
    }
    return std::nullopt;
}

void Fields::put(std::string_view name, quarn_json::Value value) {
    if (name != "message") {
        fields.emplace_back(std::string(name), std::move(value));
        return;
    }
    if (value.is_string())
        message = std::string(value.get_string());
    else
        message = quarn_json::to_string(value);
}

quarn_json::Value field_value(const tracing::FieldValue& value) {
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
        quarn_json::Value operator()(const tracing::ErrorText& e) const {
            return quarn_json::Value(boost::json::string_view(e.text));
        }
        quarn_json::Value operator()(const tracing::DebugText& d) const {
            return quarn_json::Value(boost::json::string_view(d.text));
        }
    };
    return std::visit(Visitor{}, value);
}

namespace {
thread_local bool t_logging = false;
}

void LoggerLayer::on_event(const tracing::EventView& event) {
    auto level = level_of(event.level, event.target);
    if (!level) return;
    if (t_logging) return;
    Fields record;
    for (const auto& f : event.fields)
        record.put(f.name, field_value(f.value));
    struct Flag {
        Flag() { t_logging = true; }
        ~Flag() { t_logging = false; }
    } flag;
    logger_->log(*level, record.message, record.fields);
}

} // namespace quarn_core::log_layer
