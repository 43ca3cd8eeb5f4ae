#include "quarn_storage/process_log.hpp"

#include <mutex>

namespace quarn_storage::process_log {
namespace {

std::mutex& slot_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<quarn_storage::logger::Logger>& slot() {
    static std::shared_ptr<quarn_storage::logger::Logger> s;
    return s;
}

} // namespace

void set_logger(std::shared_ptr<quarn_storage::logger::Logger> l) {
    std::lock_guard lock(slot_mutex());
    slot() = std::move(l);
}

std::shared_ptr<quarn_storage::logger::Logger> logger() {
    std::lock_guard lock(slot_mutex());
    return slot();
}

void emit(LogLevel level, std::string_view target, std::string_view message, Fields fields) {
    auto l = logger();
    if (!l) return;
    fields.emplace_back("target", quarn_json::Value(quarn_json::String(target)));
    l->log(level, message, fields);
}

ScopedLogger::ScopedLogger(std::shared_ptr<quarn_storage::logger::Logger> l) : previous_(logger()) {
    set_logger(std::move(l));
}

ScopedLogger::~ScopedLogger() {
    set_logger(std::move(previous_));
}

} // namespace quarn_storage::process_log
