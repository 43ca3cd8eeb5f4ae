#include "vexlo_protocol/run.hpp"

#include "quarn_json/writer.hpp"

namespace vexlo_protocol::manifest::run {

using error::VexloRefusal;

std::string to_pretty_text(const VexloRun& run) {
    return quarn_json::to_string_pretty(quarn_json::to_value(run));
}

namespace {
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool lower_hex(std::string_view s) {
    for (char c : s)
        if (!digit(c) && !(c >= 'a' && c <= 'f')) return false;
    return true;
}
} // namespace

bool is_rfc3339_utc(std::string_view t) {
    if (t.size() < 20) return false;
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !digit(t[i]) : t[i] != shape[i]) return false;
    if (t.size() == 20) return t[19] == 'Z';
    if (t[19] != '.' || t.back() != 'Z') return false;
    const auto fraction = t.substr(20, t.size() - 21);
    if (fraction.empty()) return false;
    for (char c : fraction)
        if (!digit(c)) return false;
    return true;
}

std::vector<VexloRefusal> run_refusals(const VexloRun& r) {
    std::vector<VexloRefusal> out;
    if (!check::is_vexlo_id(r.id))
        out.push_back({VexloRefusal::Kind::BadId, error::debug_quoted(r.id), {}, {}});
    if (r.pid == 0)
        out.push_back(VexloRefusal::bad_run_advert("pid", "must be a process id above 0"));
    if (!check::is_absolute_local_path(r.exe))
        out.push_back(VexloRefusal::bad_run_advert("exe", "must be an absolute path"));
    if (r.port == 0) out.push_back(VexloRefusal::bad_run_advert("port", "must be 1-65535"));
    if (r.instance_id.empty() || r.instance_id.size() > 64)
        out.push_back(VexloRefusal::bad_run_advert("instanceId", "must be 1-64 characters"));
    if (!is_rfc3339_utc(r.started_at))
        out.push_back(VexloRefusal::bad_run_advert("startedAt", "must be an RFC 3339 UTC time"));
    if (r.intro_secret.size() != 64 || !lower_hex(r.intro_secret))
        out.push_back(
            VexloRefusal::bad_run_advert("introSecret", "must be 32 bytes as lowercase hex"));
    return out;
}

error::VexloOutcome<VexloRun> parse_vexlo_run(std::string_view text) {
    auto decoded = error::decode<VexloRun>(text, kRunSchema);
    if (auto* outcome = std::get_if<error::VexloOutcome<VexloRun>>(&decoded))
        return std::move(*outcome);
    auto& run = std::get<VexloRun>(decoded);
    auto refusals = run_refusals(run);
    if (!refusals.empty()) return error::Refused{std::move(refusals)};
    return error::Valid<VexloRun>{std::move(run)};
}

error::VexloOutcome<VexloRun> read_vexlo_run(const std::filesystem::path& path) {
    std::string problem;
    auto text = error::read_text(path, problem);
    if (!text) return error::Refused{{VexloRefusal::unreadable(problem)}};
    return parse_vexlo_run(*text);
}

} // namespace vexlo_protocol::manifest::run
