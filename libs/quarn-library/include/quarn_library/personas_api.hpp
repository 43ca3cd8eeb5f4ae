#pragma once
// Persona stores shared by every library of the process, and the creation of a persona from a
// library take. The facade hands out its store with `service::Library::personas`.
#include "quarn_library/personas_store.hpp"

#include "quarn_contract/persona_request.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace quarn_library::personas_api {

namespace stores {
// The one store of a persona root, made on first use and kept for the process's lifetime, so
// that every library sharing a root shares its lock.
std::shared_ptr<personas::store::PersonaStore> shared_store(const std::filesystem::path& root,
                                                            std::shared_ptr<log::LogSink> log = {});
} // namespace stores

inline constexpr std::string_view kPersonasFolder = "personas";
inline constexpr std::string_view kTakeUnavailable = "take is unavailable";

// The draft of a create request; the clip source is the take's audio when the request asks for
// the clip.
personas::PersonaDraft
draft_from_request(const quarn_contract::persona_request::PersonaCreateRequest& request,
                   const std::optional<std::filesystem::path>& take_audio);

} // namespace quarn_library::personas_api
