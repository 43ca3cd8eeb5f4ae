#pragma once
// The audit recorder: one redacted line per recorded call, appended to a shared sink. Writing
// never fails a call: a failed append is reported on standard error.
#include "quarn_json/value.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn_mcp::audit {

enum class Transport : std::uint8_t { Stdio, Http };

class AuditSink {
public:
    virtual ~AuditSink() = default;
    // The error text on failure.
    virtual std::optional<std::string> append(const quarn_json::Value& line) = 0;
};

struct AuditEntry {
    quarn_json::Value args;
    std::string status;
    std::optional<std::string> tool;
    std::optional<std::string> approval_id;
    Transport transport = Transport::Stdio;
};

class Audit {
public:
    // Reads the home folder once, here.
    explicit Audit(std::shared_ptr<AuditSink> sink);

    Audit with_secret(std::string secret) &&;

    void record(const AuditEntry& entry, const std::vector<std::string>& extra_secrets) const;
    quarn_json::Value record_for(const AuditEntry& entry,
                                 const std::vector<std::string>& extra_secrets) const;
    std::string failure_message(std::string_view error,
                                const std::vector<std::string>& extra_secrets) const;

private:
    std::vector<std::string> all_secrets(const std::vector<std::string>& extra) const;
    std::string text(std::string_view s, const std::vector<std::string>& secrets) const;

    std::vector<std::string> secrets_;
    std::optional<std::string> home_;
    std::shared_ptr<AuditSink> sink_;
};

// RFC 3339 in UTC with milliseconds: 2025-06-18T09:30:05.120Z.
std::string utc_now_text();

} // namespace quarn_mcp::audit
