#include "quarn_sidecar/log.hpp"

#include "quarn_storage/logger.hpp"

namespace quarn_sidecar::log {
namespace {

// The supervisor's lines have always named their module first.
class TargetFirst final : public LogSink {
public:
    explicit TargetFirst(std::shared_ptr<quarn_storage::logger::Logger> logger)
        : layer_(std::move(logger)) {}

    void event(Level level, std::string_view target, std::string_view message,
               const Fields& fields) override {
        Fields all;
        all.reserve(fields.size() + 1);
        all.emplace_back("target", quarn_json::Value(boost::json::string_view(target)));
        all.insert(all.end(), fields.begin(), fields.end());
        layer_.event(level, target, message, all);
    }

private:
    quarn_storage::logger::LogLayer layer_;
};

} // namespace

std::shared_ptr<LogSink> core_log(std::shared_ptr<quarn_storage::logger::Logger> logger) {
    return std::make_shared<TargetFirst>(std::move(logger));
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
