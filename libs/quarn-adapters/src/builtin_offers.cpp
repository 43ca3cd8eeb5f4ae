#include "quarn_adapters/offers.hpp"

// The reviewed catalogue. The project holds no file data (publisher accounts, descriptions,
// terms, source addresses, revisions, file addresses and digests) for these entries yet, so each
// is listed with its reviewed claims and sizes for display and is not installable. An entry
// becomes installable by data alone: fill in its texts and files and set "installable" true.
namespace quarn_adapters::offers::builtin_data {

extern const std::string_view kCommunity;
extern const std::string_view kExperimental;

const std::string_view kCommunity = R"json([
 {
  "id": "kawaii-future-bass-v1",
  "name": "Kawaii Future Bass",
  "maker": "",
  "description": "",
  "tags": [
   "Future bass",
   "Bright",
   "Melodic"
  ],
  "format": "safetensors",
  "bytes": 176210656,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "Apache-2.0 (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "trigger": "future bass, bright melodic drop",
  "defaultScale": 0.8,
  "lane": "community",
  "download": {
   "files": []
  }
 },
 {
  "id": "chinese-new-year-v1",
  "name": "Chinese New Year",
  "maker": "",
  "description": "",
  "tags": [
   "Festive",
   "Traditional",
   "Experiment"
  ],
  "format": "peft",
  "bytes": 88131333,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "CreativeML Open RAIL-M (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 DiT",
  "compatibility": "unverified",
  "rights": "research-only",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "lane": "community",
  "download": {
   "files": []
  }
 },
 {
  "id": "deathstep-v1",
  "name": "DEATHSTEP",
  "maker": "",
  "description": "",
  "tags": [
   "Bass",
   "Aggressive",
   "Experiment"
  ],
  "format": "safetensors",
  "bytes": 88130248,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "Other (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5",
  "compatibility": "unverified",
  "rights": "unknown",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "trigger": "deathstep, growl",
  "defaultScale": 0.7,
  "lane": "community",
  "download": {
   "files": []
  }
 },
 {
  "id": "ambient-dream-v1",
  "name": "Ambient Dream",
  "maker": "",
  "description": "",
  "tags": [
   "Ambient",
   "Instrumental",
   "Atmospheric"
  ],
  "format": "peft",
  "bytes": 88131333,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "MIT (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 Turbo",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "trigger": "ambient_dream1",
  "defaultScale": 0.6,
  "lane": "community",
  "download": {
   "files": []
  }
 },
 {
  "id": "raspy-instrumental-v1",
  "name": "Raspy Instrumental",
  "maker": "",
  "description": "",
  "tags": [
   "Instrumental",
   "Guitar",
   "Rough"
  ],
  "format": "peft",
  "bytes": 176211709,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "MIT (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 Base and Turbo (publisher claim)",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "defaultScale": 0.5,
  "lane": "community",
  "download": {
   "files": []
  }
 },
 {
  "id": "raspy-vocals-v1",
  "name": "Raspy Vocals",
  "maker": "",
  "description": "",
  "tags": [
   "Vocals",
   "Raspy",
   "Experimental"
  ],
  "format": "peft",
  "bytes": 176211709,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "MIT (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 Base and Turbo (publisher claim)",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "defaultScale": 0.5,
  "lane": "community",
  "download": {
   "files": []
  }
 },
 {
  "id": "raspy-balanced-v1",
  "name": "Raspy Blend",
  "maker": "",
  "description": "",
  "tags": [
   "Vocals",
   "Instrumental",
   "Balanced"
  ],
  "format": "peft",
  "bytes": 176234477,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "MIT (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 Base and Turbo (publisher claim)",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "defaultScale": 0.6,
  "lane": "community",
  "download": {
   "files": []
  }
 },
 {
  "id": "russian-pop-v1",
  "name": "Russian Pop",
  "maker": "",
  "description": "",
  "tags": [
   "Russian pop",
   "Song",
   "Community"
  ],
  "format": "peft",
  "bytes": 176211709,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "Not supplied",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 (publisher claim)",
  "compatibility": "unverified",
  "rights": "unknown",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "defaultScale": 0.7,
  "lane": "community",
  "download": {
   "files": []
  }
 }
])json";

const std::string_view kExperimental = R"json([
 {
  "id": "funk-dora-v2",
  "name": "FUNK_A DoRA",
  "maker": "",
  "description": "",
  "tags": [
   "Funk",
   "DoRA",
   "Base model"
  ],
  "format": "safetensors",
  "bytes": 164959808,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "Other (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step Base DiT at 50 steps",
  "compatibility": "different-model",
  "rights": "unknown",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "availabilityNote": "Your installed engine is Turbo-only; this remains an Experimental download and proof candidate.",
  "lane": "experimental",
  "download": {
   "files": []
  }
 },
 {
  "id": "super-eurobeats-v1",
  "name": "Super Eurobeats",
  "maker": "",
  "description": "",
  "tags": [
   "Eurobeat",
   "Community",
   "Unverified"
  ],
  "format": "safetensors",
  "bytes": 176231008,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "Apache-2.0 (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 (publisher claim)",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "lane": "experimental",
  "download": {
   "files": []
  }
 },
 {
  "id": "acoustic-guitar-v1",
  "name": "Acoustic Guitar",
  "maker": "",
  "description": "",
  "tags": [
   "Acoustic",
   "Guitar",
   "Unverified"
  ],
  "format": "safetensors",
  "bytes": 176210656,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "MIT (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 (publisher claim)",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "lane": "experimental",
  "download": {
   "files": []
  }
 },
 {
  "id": "acoustic-vocal-merge-v1",
  "name": "Acoustic Vocal Merge",
  "maker": "",
  "description": "",
  "tags": [
   "Acoustic",
   "Vocals",
   "Merge"
  ],
  "format": "safetensors",
  "bytes": 176233424,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "MIT (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 (publisher claim)",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "lane": "experimental",
  "download": {
   "files": []
  }
 },
 {
  "id": "raspy-vocals-06-v1",
  "name": "Raspy Vocals 60/40",
  "maker": "",
  "description": "",
  "tags": [
   "Vocals",
   "Raspy",
   "Mirror"
  ],
  "format": "safetensors",
  "bytes": 176233424,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "MIT (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 (publisher claim)",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "lane": "experimental",
  "download": {
   "files": []
  }
 },
 {
  "id": "raspy-instrumental-06-v1",
  "name": "Raspy Instrumental 60/40",
  "maker": "",
  "description": "",
  "tags": [
   "Instrumental",
   "Raspy",
   "Mirror"
  ],
  "format": "safetensors",
  "bytes": 176233424,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "MIT (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 (publisher claim)",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "lane": "experimental",
  "download": {
   "files": []
  }
 },
 {
  "id": "russian-rap-final-v1",
  "name": "Russian Rap Final",
  "maker": "",
  "description": "",
  "tags": [
   "Rap",
   "Russian",
   "Checkpoint"
  ],
  "format": "safetensors",
  "bytes": 176210656,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "Not supplied",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 (publisher claim)",
  "compatibility": "unverified",
  "rights": "unknown",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "lane": "experimental",
  "download": {
   "files": []
  }
 },
 {
  "id": "zulu-final-v1",
  "name": "Zulu Fine-tune",
  "maker": "",
  "description": "",
  "tags": [
   "Zulu",
   "Fine-tune",
   "Checkpoint"
  ],
  "format": "safetensors",
  "bytes": 176211424,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "Apache-2.0 (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 (publisher claim)",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "lane": "experimental",
  "download": {
   "files": []
  }
 },
 {
  "id": "redmond-refine-v1",
  "name": "Redmond Refine",
  "maker": "",
  "description": "",
  "tags": [
   "Refine",
   "Community",
   "Unverified"
  ],
  "format": "safetensors",
  "bytes": 132170688,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "MIT (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 (publisher claim)",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "lane": "experimental",
  "download": {
   "files": []
  }
 },
 {
  "id": "purple-posse-v1",
  "name": "Purple Posse",
  "maker": "",
  "description": "",
  "tags": [
   "Community",
   "Unknown terms",
   "Unverified"
  ],
  "format": "safetensors",
  "bytes": 114117328,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "Not supplied",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 (publisher claim)",
  "compatibility": "unverified",
  "rights": "unknown",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "lane": "experimental",
  "download": {
   "files": []
  }
 },
 {
  "id": "synthpop-v1",
  "name": "Synthpop",
  "maker": "",
  "description": "",
  "tags": [
   "Synthpop",
   "Community",
   "Unverified"
  ],
  "format": "safetensors",
  "bytes": 88130280,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "Apache-2.0 (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 (publisher claim)",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "lane": "experimental",
  "download": {
   "files": []
  }
 },
 {
  "id": "demon-reference-v1",
  "name": "DEMON",
  "maker": "",
  "description": "",
  "tags": [
   "Audio-to-Audio",
   "No adapter file"
  ],
  "format": "safetensors",
  "bytes": 0,
  "sourceUrl": "",
  "sourceRevision": "",
  "claimedLicense": "MIT (publisher claim)",
  "terms": "",
  "claimedBaseModel": "ACE-Step 1.5 (publisher claim)",
  "compatibility": "unverified",
  "rights": "commercial-claim",
  "requiresRiskAcknowledgement": true,
  "installable": false,
  "availabilityNote": "No adapter-weight file is published; use Source & terms to follow the project.",
  "lane": "experimental",
  "download": {
   "files": []
  }
 }
])json";

} // namespace quarn_adapters::offers::builtin_data
