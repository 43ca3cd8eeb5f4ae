#pragma once
// The work of the dialog finishes once the user picked where, over explicit services: the wiring's
// dialog finishes look the services up in the gesture context and hand them over. Each gives one
// reply.
#include "quarn_jobs/gesture/export_job.hpp"

#include "quarn_adapters/store.hpp"
#include "quarn_contract/adapters.hpp"
#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quarn_library::service {
class Library;
}

namespace quarn_jobs::gesture::dialogs::finishes {

using Paths = std::vector<std::string>;

// "track:export": the first picked path; an audio file or a stems archive written through a
// staging file beside it (quarn_media::export_::StagingFile: created exclusively, synced, renamed
// over the target, the folder synced), or a hand-off folder inside the picked folder. `ok` null
// without a path or a job.
boost::asio::awaitable<quarn_json::Value>
track_export(exports::Sources sources, std::shared_ptr<const exports::Job> job, Paths paths);

// "stems:export": every stem file of the set copied into the first picked folder as "<take>
// <role>.wav" (the take's name by the one file-name rule), each through a staging file as a track
// export is (a stem already there is replaced only by a whole copy, and is on the device before
// the reply); data {"stems": the count, "into": the folder}, 0 without a path.
boost::asio::awaitable<quarn_json::Value>
stems_export(std::shared_ptr<quarn_library::service::Library> library, std::string track_id,
             std::string set_id, Paths paths);

// "personas:export": the persona's export text written to `target` through a staging file as
// every export into the user's folder; data true. Refused with "no persona <id>" when the store
// no longer holds it.
boost::asio::awaitable<quarn_json::Value>
persona_export(std::shared_ptr<quarn_library::service::Library> library, std::string persona_id,
               std::filesystem::path target);

// The renderer's details laid over the all-absent record key by key, read back as the record;
// a value that is not an object is ignored.
std::expected<quarn_contract::adapters::AdapterImportDetails, std::string>
import_details(const quarn_json::Value& given);

// "adapters:import-from-dialog": the picked file or folder into the adapter library, with the
// disclosure acknowledged now.
boost::asio::awaitable<quarn_json::Value>
adapter_import(quarn_adapters::library::AdapterLibrary library,
               quarn_contract::adapters::AdapterImportDetails details, std::filesystem::path path);

} // namespace quarn_jobs::gesture::dialogs::finishes
