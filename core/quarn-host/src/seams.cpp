#include "quarn_core/host/seams.hpp"

namespace quarn_core::host::seams {

bool upload_resumes(const TrainingJobView& job) {
    if (job.status == "uploading") return true;
    return job.status == "awaiting-upload" && (!job.error || job.error->empty());
}

} // namespace quarn_core::host::seams
