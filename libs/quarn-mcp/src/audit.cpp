#include "quarn_mcp/audit.hpp"

#include "quarn_mcp/audit_redact.hpp"
#include "quarn_mcp/redact.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quarn_mcp::audit {

std::string utc_now_text() {
    const auto now = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return buf;
}

Audit::Audit(std::shared_ptr<AuditSink> sink)
    : home_(audit_redact::home_dir()), sink_(std::move(sink)) {}

Audit Audit::with_secret(std::string secret) && {
    secrets_.push_back(std::move(secret));
    return std::move(*this);
}

std::vector<std::string> Audit::all_secrets(const std::vector<std::string>& extra) const {
    std::vector<std::string> all = extra;
    all.insert(all.end(), secrets_.begin(), secrets_.end());
    return all;
}

std::string Audit::text(std::string_view s, const std::vector<std::string>& secrets) const {
    const auto scrubbed =
        audit_redact::scrub(quarn_json::Value(redact::redact_text(s, secrets)), home_);
    return std::string(scrubbed.get_string());
}

quarn_json::Value Audit::record_for(const AuditEntry& entry,
                                    const std::vector<std::string>& extra_secrets) const {
    const auto secrets = all_secrets(extra_secrets);
    quarn_json::Object line;
    line.emplace("time", utc_now_text());
    line.emplace("transport", entry.transport == Transport::Http ? "http" : "stdio");
    line.emplace("tool", entry.tool ? quarn_json::Value(text(*entry.tool, secrets))
                                    : quarn_json::Value(nullptr));
    line.emplace("args", audit_redact::scrub(redact::redact(entry.args, secrets), home_));
    line.emplace("status", entry.status);
    line.emplace("approvalId", entry.approval_id
                                   ? quarn_json::Value(text(*entry.approval_id, secrets))
                                   : quarn_json::Value(nullptr));
    return line;
}

std::string Audit::failure_message(std::string_view error,
                                   const std::vector<std::string>& extra_secrets) const {
    return "quarn-mcp: audit log write failed (the call still ran): " +
           text(error, all_secrets(extra_secrets));
}

void Audit::record(const AuditEntry& entry, const std::vector<std::string>& extra_secrets) const {
    if (auto failed = sink_->append(record_for(entry, extra_secrets))) {
        const std::string message = failure_message(*failed, extra_secrets) + "\n";
        std::fwrite(message.data(), 1, message.size(), stderr);
        std::fflush(stderr);
    }
}

} // namespace quarn_mcp::audit
