// The facade's section lookup: the same known-and-authorized checks as the detail read, then the
// section analysis supervisor.
#include "quarn_library/sections/supervisor.hpp"
#include "quarn_library/service.hpp"

namespace quarn_library::service {

void Library::with_sections(std::shared_ptr<sections::supervisor::TrackSections> sections) {
    sections_ = std::move(sections);
}

Task<quarn_analysis::schema::AnalysisV1> Library::get_track_sections(std::string id) {
    auto record = co_await known(std::move(id));
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto checked = co_await authorized(std::move(*record));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (!sections_)
        co_return std::unexpected(
            error::LibraryError::msg(sections::supervisor::error_for("sections_failed").message));
    auto analysis = co_await sections_->ensure(std::move(*checked));
    if (!analysis) co_return std::unexpected(error::LibraryError::msg(analysis.error().message));
    co_return std::move(*analysis);
}

} // namespace quarn_library::service
