#include "quarn_contract/training.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_contract/jsstr/parse.hpp"
#include "quarn_contract/jsstr/value.hpp"
#include "quarn_json/ascii.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

namespace quarn_contract::training {

namespace {

constexpr bool lower_or_digit(char c) {
    return quarn_json::ascii::is_lower(c) || quarn_json::ascii::is_digit(c);
}

constexpr std::array<std::string_view, 5> kRowLabels{
    "GPU memory", "Scratch disk space", "Generation queue", "Training pack", "Dataset size"};

const quarn_json::Value* member(const quarn_json::Value* v, std::string_view key) {
    if (v == nullptr || !v->is_object()) return nullptr;
    return v->get_object().if_contains(key);
}

// Absent and null both mean "the scan gave none".
std::string text_or(const quarn_json::Value* v, std::string_view fallback) {
    if (v == nullptr || v->is_null()) return std::string(fallback);
    return jsstr::js_string(*v);
}

double number_or_zero(const quarn_json::Value* v) {
    if (v == nullptr) return 0.0;
    return jsstr::js_number_from_value(*v);
}

} // namespace

bool is_valid_training_name(std::string_view name) noexcept {
    if (name.size() < 3 || name.size() > 40) return false;
    if (!lower_or_digit(name.front())) return false;
    for (char c : name.substr(1)) {
        if (!lower_or_digit(c) && c != '-') return false;
    }
    return true;
}

std::string_view preflight_row_label(PreflightRowId id) {
    return kRowLabels[static_cast<std::size_t>(id)];
}

PreflightRow PreflightRow::make(PreflightRowId id, PreflightStatus status, std::string detail) {
    return PreflightRow{id, std::string(preflight_row_label(id)), status, std::move(detail)};
}

TrainingPreflightReport TrainingPreflightReport::from_rows(std::vector<PreflightRow> rows,
                                                           std::int64_t generated_at) {
    TrainingPreflightReport report{{}, true, generated_at};
    for (auto& row : rows)
        report.add_row(std::move(row));
    return report;
}

void TrainingPreflightReport::add_row(PreflightRow row) {
    if (row.status == PreflightStatus::Fail) ok = false;
    rows.push_back(std::move(row));
}

TrainingScanCounts read_scan_output(const quarn_json::Value& output) {
    TrainingScanCounts counts;

    const double tracks = number_or_zero(member(&output, "trackCount"));
    if (std::isfinite(tracks) && tracks > 0) {
        // 2^64 is the first double beyond the count's range
        counts.track_count = tracks >= 18446744073709551616.0
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : static_cast<std::uint64_t>(tracks);
    }

    const double seconds = number_or_zero(member(&output, "totalDurationSec"));
    counts.total_duration_sec = Finite::or_zero(jsstr::js_math_round(seconds));

    if (const auto* skipped = member(&output, "skipped"); skipped && skipped->is_array()) {
        for (const auto& e : skipped->get_array()) {
            counts.skipped.push_back({text_or(member(&e, "name"), "unknown"),
                                      text_or(member(&e, "reason"), "unsupported")});
        }
    }
    return counts;
}

std::string_view folder_name(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    if (cut == std::string_view::npos) return path;
    return path.substr(cut + 1);
}

TrainingReserveResult TrainingReserveResult::reserved(TrainingVisibility visibility,
                                                      std::string training_id,
                                                      std::uint64_t version) {
    return TrainingReserveResult{true, visibility, std::move(training_id), version, std::nullopt};
}

TrainingReserveResult TrainingReserveResult::refused(TrainingVisibility visibility,
                                                     std::string message) {
    return TrainingReserveResult{false, visibility, std::nullopt, std::nullopt, std::move(message)};
}

std::string reservation_failed_message(unsigned http_status) {
    return fmt::format("reservation failed (HTTP {})", http_status);
}

TrainingProgressEvent TrainingProgressEvent::from_sidecar(std::string job_id,
                                                          TrainingStageName stage,
                                                          const quarn_json::Value* percent,
                                                          const quarn_json::Value* detail) {
    TrainingProgressEvent e{std::move(job_id), stage, 0.0, std::string(kWorkingDetail)};
    if (percent != nullptr) {
        if (auto d = quarn_json::number_as_double(*percent)) e.percent = Finite::clamp(*d, 0, 100);
    }
    if (detail != nullptr && detail->is_string() && !detail->get_string().empty())
        e.detail = std::string(detail->get_string());
    return e;
}

} // namespace quarn_contract::training
