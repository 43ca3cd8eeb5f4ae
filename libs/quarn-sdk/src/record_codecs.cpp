// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_sdk/catalog.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_sdk/platform.hpp"
#include "quarn_sdk/sidecar.hpp"

QUARN_JSON_RECORD_CODEC(quarn_sdk::catalog::CatalogEntry);
QUARN_JSON_RECORD_CODEC(quarn_sdk::catalog::Catalog);
QUARN_JSON_RECORD_CODEC(quarn_sdk::manifest::AssetSource);
QUARN_JSON_RECORD_CODEC(quarn_sdk::manifest::PluginAsset);
QUARN_JSON_RECORD_CODEC(quarn_sdk::manifest::ExecutableSpec);
QUARN_JSON_RECORD_CODEC(quarn_sdk::manifest::EnginePreset);
QUARN_JSON_RECORD_CODEC(quarn_sdk::manifest::EngineManifestSection);
QUARN_JSON_RECORD_CODEC(quarn_sdk::manifest::PluginAuthor);
QUARN_JSON_RECORD_CODEC(quarn_sdk::manifest::CloudProviderRef);
QUARN_JSON_RECORD_CODEC(quarn_sdk::manifest::SlotRegistration);
QUARN_JSON_RECORD_CODEC(quarn_sdk::manifest::PluginManifest);
QUARN_JSON_RECORD_CODEC(quarn_sdk::platform::ExecutableOverride);
QUARN_JSON_RECORD_CODEC(quarn_sdk::sidecar::SidecarManifest);
