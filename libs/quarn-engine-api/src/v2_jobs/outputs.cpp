// The job state and output readers. Hand-written: the per-status rules relate members to each
// other, and an unknown status ends the check early, which no codec table expresses.
#include "quarn_engine_api/v2_jobs/outputs.hpp"

#include "../rules.hpp"

#include "quarn_contract/jsstr/value.hpp"
#include "quarn_storage/confine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cmath>

namespace quarn_engine_api::v2_jobs::outputs {

using namespace detail;

namespace {

constexpr std::array<std::string_view, 7> kStateKeys{
    "protocolVersion", "jobId", "status", "progress", "phase", "error", "outputs"};
constexpr std::array<std::string_view, 2> kErrorKeys{"code", "message"};
constexpr std::array<std::string_view, 2> kOutputKeys{"role", "path"};

void check_error_member(const Object& s, bool failed, std::string_view path, ErrorList& errors) {
    const Value* error = member(s, "error");
    const std::string p = at_key(path, "error");
    if (!failed) {
        if (error) add(errors, p, "only failed jobs carry an error");
        return;
    }
    const Object* e = object(error);
    if (!e) {
        add(errors, p, "expected an object for a failed job");
        return;
    }
    json::exact_keys(*e, kErrorKeys, p, errors);
    if (!bounded_string(member(*e, "code"), 1, 64))
        add(errors, at_key(p, "code"), "expected a bounded code");
    if (!bounded_string(member(*e, "message"), 1, 1024))
        add(errors, at_key(p, "message"), "expected a bounded message");
}

} // namespace

json::Checked<EngineJobStateV2>
parse_engine_job_state_v2(const Value& value, const v2::EngineDescriptorV2* descriptor) {
    return parse_engine_job_state_v2_at(value, descriptor, "job");
}

json::Checked<EngineJobStateV2>
parse_engine_job_state_v2_at(const Value& value, const v2::EngineDescriptorV2* descriptor,
                             std::string_view path) {
    ErrorList errors;
    const Object* s = object(&value);
    if (!s) {
        add(errors, path, "expected an object");
        return std::unexpected(std::move(errors));
    }
    json::exact_keys(*s, kStateKeys, path, errors);
    if (const auto v = number(member(*s, "protocolVersion")); !v || *v != 2.0)
        add(errors, at_key(path, "protocolVersion"), "expected 2");
    if (!bounded_string(member(*s, "jobId"), 1, 128))
        add(errors, at_key(path, "jobId"), "expected a bounded id");

    const auto status_text = text(member(*s, "status"));
    const auto status =
        status_text ? quarn_json::from_tag<EngineJobStatusV2>(*status_text) : std::nullopt;
    if (!status) {
        add(errors, at_key(path, "status"), "unknown status");
        return std::unexpected(std::move(errors));
    }

    const Value* progress = member(*s, "progress");
    if (!number_in(progress, 0, 1))
        add(errors, at_key(path, "progress"), "expected a finite value from 0 through 1");
    if (*status == EngineJobStatusV2::Done) {
        if (const auto p = number(progress); !p || *p != 1.0)
            add(errors, at_key(path, "progress"), "done requires 1");
    }

    if (const Value* phase = member(*s, "phase")) {
        if (!bounded_string(phase, 1, 64)) {
            add(errors, at_key(path, "phase"), "expected a bounded id");
        } else if (descriptor) {
            const auto& phases = descriptor->phases;
            if (std::find(phases.begin(), phases.end(), *text(phase)) == phases.end())
                add(errors, at_key(path, "phase"), "engine did not declare this phase");
        }
    }

    check_error_member(*s, *status == EngineJobStatusV2::Error, path, errors);

    if (*status != EngineJobStatusV2::Done && member(*s, "outputs"))
        add(errors, at_key(path, "outputs"), "only completed jobs carry outputs");

    return v2::typed<EngineJobStateV2>(value, path, std::move(errors));
}

json::Checked<std::vector<EngineJobOutputV2>>
parse_engine_job_outputs_v2(const Value& value, const v2::EngineOperationV2& declaration) {
    return parse_engine_job_outputs_v2_at(value, declaration, "outputs");
}

json::Checked<std::vector<EngineJobOutputV2>>
parse_engine_job_outputs_v2_at(const Value& value, const v2::EngineOperationV2& declaration,
                               std::string_view path) {
    ErrorList errors;
    const Array* entries = list(&value);
    if (!entries || entries->empty() || entries->size() > 16) {
        add(errors, path, "expected 1 through 16 outputs");
        return std::unexpected(std::move(errors));
    }
    std::array<std::uint32_t, quarn_json::EnumTags<EngineOutputRoleV2>::tags.size()> counts{};
    std::vector<std::string> seen_paths;
    each_object(*entries, path, errors, [&](const Object& entry, const std::string& e) {
        json::exact_keys(entry, kOutputKeys, e, errors);
        const auto role_text = text(member(entry, "role"));
        const auto role =
            role_text ? quarn_json::from_tag<EngineOutputRoleV2>(*role_text) : std::nullopt;
        if (!role) {
            add(errors, at_key(e, "role"), "unknown output role");
            return;
        }
        const auto* declared = declaration.output(*role);
        if (!declared) {
            add(errors, at_key(e, "role"),
                "operation does not declare " + std::string(*role_text) + " outputs");
            return;
        }
        if (++counts[static_cast<std::size_t>(*role)] > declared->max_count)
            add(errors, at_key(e, "role"),
                "more " + std::string(*role_text) + " outputs than declared");

        const Value* p = member(entry, "path");
        const auto path_text = text(p);
        for (const std::string& problem : engine_output_path_errors_v2(path_text.value_or("")))
            add(errors, at_key(e, "path"), problem);
        std::string key = quarn_contract::jsstr::scalar_key(p);
        if (std::find(seen_paths.begin(), seen_paths.end(), key) != seen_paths.end())
            add(errors, at_key(e, "path"), "duplicate output path");
        else
            seen_paths.push_back(std::move(key));
    });
    return v2::typed<std::vector<EngineJobOutputV2>>(value, path, std::move(errors));
}

std::vector<std::string> engine_output_path_errors_v2(std::string_view path) {
    if (path.empty()) return {"output path is empty"};
    std::vector<std::string> problems;
    if (path.size() > 512) problems.emplace_back("output path is too long");
    if (has_control_characters(path)) problems.emplace_back("output path has control characters");
    if (path.find('\\') != std::string_view::npos)
        problems.emplace_back("output path uses backslashes");
    if (path.find(':') != std::string_view::npos)
        problems.emplace_back("output path has a drive or stream separator");
    if (path.front() == '/') problems.emplace_back("output path is absolute");

    bool bad_segment = false;
    bool bad_name = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") bad_segment = true;
        if (!segment.empty() && segment != "." && (segment.back() == ' ' || segment.back() == '.'))
            bad_name = true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (bad_segment) problems.emplace_back("output path has empty, dot, or parent segments");
    if (bad_name) problems.emplace_back("output path has a name ending in a dot or space");
    return problems;
}

std::string OutputOpenError::display() const {
    switch (kind) {
    case Kind::Escaped:
        return "engine output escaped its staging directory";
    case Kind::NotOrdinary:
        return "engine output is not an ordinary file";
    case Kind::TooLarge:
        return "engine output exceeds the size cap";
    case Kind::Io:
        break;
    }
    return path + ": " + code.message();
}

std::expected<OpenedOutput, OutputOpenError> open_output(int staging_fd, std::string_view path,
                                                         std::uint64_t max_bytes) {
    using Kind = OutputOpenError::Kind;
    const auto fail = [&](Kind kind, std::error_code code = {}) {
        return std::unexpected(OutputOpenError{kind, std::string(path), code});
    };
    if (!engine_output_path_errors_v2(path).empty()) return fail(Kind::Escaped);
    // O_NONBLOCK: a FIFO planted under the output's name must not hang the open.
    auto fd = quarn_storage::confine::open_beneath(staging_fd, path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        const auto& e = fd.error();
        if (e.kind == quarn_storage::confine::ConfineError::Kind::Unsafe ||
            e.code == std::errc::too_many_symbolic_link_levels ||
            e.code == std::errc::cross_device_link)
            return fail(Kind::Escaped);
        return fail(Kind::Io, e.code);
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(Kind::Io, {errno, std::system_category()});
    if (!S_ISREG(st.st_mode)) return fail(Kind::NotOrdinary);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(Kind::TooLarge);
    const int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(Kind::Io, {errno, std::system_category()});
    return OpenedOutput{std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
}

} // namespace quarn_engine_api::v2_jobs::outputs
