#pragma once
// The audit log file: appended under a lock, rotated by size, mode 0600, never through a link.
#include "quarn_mcp/audit.hpp"

#include <filesystem>
#include <mutex>

namespace quarn_mcp::audit_file {

inline constexpr std::uint64_t kAuditMaxBytes = 5'242'880;
inline constexpr unsigned kAuditKeepFiles = 2;
inline constexpr std::string_view kAuditFile = "agent-audit.jsonl";

class FileAuditSink final : public audit::AuditSink {
public:
    FileAuditSink(std::filesystem::path path, std::uint64_t max_bytes = kAuditMaxBytes,
                  unsigned keep = kAuditKeepFiles);
    std::optional<std::string> append(const quarn_json::Value& line) override;
    // 0: the live file; n: the live path followed by "." and n.
    std::filesystem::path file(unsigned index) const;

private:
    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    unsigned keep_;
    std::mutex mutex_;
};

} // namespace quarn_mcp::audit_file
