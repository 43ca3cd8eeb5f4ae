#include "quarn_sidecar/log.hpp"

#include "quarn_storage/logger.hpp"

namespace quarn_sidecar::log {
namespace {

class CoreLogSink final : public LogSink {
public:
    explicit CoreLogSink(std::shared_ptr<quarn_storage::logger::Logger> logger)
        : logger_(std::move(logger)) {}

    void event(Level level, std::string_view target, std::string_view message,
               const Fields& fields) override {
        using quarn_storage::logger::LogLevel;
        LogLevel to = LogLevel::Info;
        switch (level) {
        case Level::Debug:
            to = LogLevel::Debug;
            break;
        case Level::Info:
            to = LogLevel::Info;
            break;
        case Level::Warn:
            to = LogLevel::Warn;
            break;
        case Level::Error:
            to = LogLevel::Error;
            break;
        }
        quarn_storage::logger::Fields all;
        all.reserve(fields.size() + 1);
        all.emplace_back("target", quarn_json::Value(boost::json::string_view(target)));
        for (const auto& f : fields)
            all.push_back(f);
        logger_->log(to, message, all);
    }

private:
    std::shared_ptr<quarn_storage::logger::Logger> logger_;
};

} // namespace

std::shared_ptr<LogSink> core_log(std::shared_ptr<quarn_storage::logger::Logger> logger) {
    return std::make_shared<CoreLogSink>(std::move(logger));
}

quarn_json::Value optional_text(const std::optional<std::string>& text) {
    if (!text) return quarn_json::Value(nullptr);
    return quarn_json::Value(boost::json::string_view(*text));
}

quarn_json::Value optional_int(const std::optional<std::int64_t>& number) {
    if (!number) return quarn_json::Value(nullptr);
    return quarn_json::make_signed(*number);
}

} // namespace quarn_sidecar::log
