#include "quarn_library/log.hpp"

namespace quarn_library::log {

void CoreLog::event(LogLevel level, std::string_view target, std::string_view message,
                    const Fields& fields) {
    if (!logger_) return;
    Fields all = fields;
    all.emplace_back("target", quarn_json::Value(boost::json::string_view(target)));
    logger_->log(level, message, all);
}

void MemoryLog::event(LogLevel level, std::string_view target, std::string_view message,
                      const Fields& fields) {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{level, std::string(target), std::string(message), fields});
}

std::vector<MemoryLog::Event> MemoryLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

} // namespace quarn_library::log
