// The requirement table built into the program. Every figure carries a "source" note saying
// where it comes from; the notes are for maintainers and are never shown.
#include "quarn_planner/planner.hpp"

namespace quarn_planner::planner {

const std::string_view kBuiltInTable = R"json({
  "version": 1,
  "about": "What each way of doing a job needs on the user's computer. Memory figures are peaks measured on reference machines with some headroom; disk figures are the download sizes of the packs and model files.",
  "jobKinds": [
    {
      "kind": "song",
      "label": "making songs",
      "recipes": [
        {
          "id": "song.acestep-full.cuda",
          "label": "the full ACE-Step 1.5 engine",
          "model": "ACE-Step 1.5 turbo",
          "pluginId": "vx.quarn.engine.acestep",
          "backend": "cuda",
          "availability": "available",
          "platforms": ["win32-x64"],
          "platformsSource": "the full engine pack is published for Windows x64 only",
          "minVram": {"value": 11.5, "unit": "GB", "source": "peak graphics memory of a 30-second turbo take on a 12 GB card", "display": "12 GB"},
          "disk": [
            {"value": 9.5, "unit": "GB", "source": "size of the full engine pack with its models", "what": "engine pack"}
          ],
          "licenceNotice": false
        },
        {
          "id": "song.ralvox-ace.cuda",
          "label": "the compact ACE-Step build on your NVIDIA card",
          "model": "ACE-Step 1.5 turbo q8_0",
          "pluginId": "vx.quarn.engine.ralvox-ace",
          "backend": "cuda",
          "availability": "available",
          "platforms": ["win32", "linux"],
          "platformsSource": "the compact build's CUDA assets exist for Windows and Linux",
          "minVram": {"value": 7.5, "unit": "GB", "source": "peak graphics memory of the q8_0 build with memory saving on an 8 GB card", "display": "8 GB"},
          "disk": [
            {"value": 6.19, "unit": "GB", "source": "size of the q8_0 weight files", "what": "model weights"},
            {"value": 835, "unit": "MB", "source": "size of the CUDA runtime asset of the pack", "what": "CUDA runtime"}
          ],
          "licenceNotice": false
        },
        {
          "id": "song.ralvox-ace.metal",
          "label": "ACE-Step on Apple Silicon",
          "model": "ACE-Step 1.5 turbo q8_0",
          "pluginId": "vx.quarn.engine.ralvox-ace",
          "backend": "metal",
          "availability": "available",
          "platforms": ["darwin-arm64"],
          "platformsSource": "the Metal assets are built for Apple Silicon only",
          "gpuVendor": "apple",
          "minVram": {"value": 9, "unit": "GB", "source": "model budget of unified memory the q8_0 build needs on Apple Silicon"},
          "disk": [
            {"value": 6.19, "unit": "GB", "source": "size of the q8_0 weight files", "what": "model weights"}
          ],
          "licenceNotice": false
        },
        {
          "id": "song.ralvox-ace.vulkan",
          "label": "the compact ACE-Step build on your graphics card",
          "model": "ACE-Step 1.5 turbo q8_0",
          "pluginId": "vx.quarn.engine.ralvox-ace",
          "backend": "vulkan",
          "availability": "available",
          "platforms": ["win32", "linux"],
          "platformsSource": "the compact build's Vulkan assets exist for Windows and Linux",
          "minVram": {"value": 7.5, "unit": "GB", "source": "peak graphics memory of the q8_0 build through Vulkan on an 8 GB card", "display": "8 GB"},
          "disk": [
            {"value": 6.19, "unit": "GB", "source": "size of the q8_0 weight files", "what": "model weights"}
          ],
          "licenceNotice": false
        },
        {
          "id": "song.ralvox-ace.cpu",
          "label": "ACE-Step on your processor",
          "model": "ACE-Step 1.5 turbo q8_0",
          "pluginId": "vx.quarn.engine.ralvox-ace",
          "backend": "cpu",
          "availability": "available",
          "minRam": {"value": 15, "unit": "GB", "source": "peak memory of a processor take of the q8_0 build on a 16 GB computer", "display": "16 GB"},
          "disk": [
            {"value": 6.19, "unit": "GB", "source": "size of the q8_0 weight files", "what": "model weights"}
          ],
          "licenceNotice": false,
          "downgrade": "Songs are made on the processor instead of a graphics card. That is much slower: about 77 seconds per 30 seconds of music on Linux and about 7 minutes on Windows.",
          "downgradeSource": "processor timings of 30-second takes measured on Linux and Windows reference machines"
        },
        {
          "id": "song.ralvox-yue2.cuda",
          "label": "YuE2 on your NVIDIA card",
          "model": "YuE2 3B q8_0",
          "pluginId": "vx.quarn.engine.ralvox-yue2",
          "backend": "cuda",
          "availability": "available",
          "platforms": ["win32", "linux"],
          "platformsSource": "the YuE2 pack's CUDA assets exist for Windows and Linux",
          "minVram": {"value": 4.9, "unit": "GB", "source": "peak graphics memory of a YuE2 take on a 6 GB card"},
          "disk": [
            {"value": 4.26, "unit": "GB", "source": "size of the q8_0 weight files", "what": "model weights"},
            {"value": 0.27, "unit": "GB", "source": "size of the audio decoder weights", "what": "VAE"}
          ],
          "licenceNotice": true
        },
        {
          "id": "song.ralvox-yue2.metal",
          "label": "YuE2 on Apple Silicon",
          "model": "YuE2 3B q8_0",
          "pluginId": "vx.quarn.engine.ralvox-yue2",
          "backend": "metal",
          "availability": "available",
          "platforms": ["darwin-arm64"],
          "platformsSource": "the Metal assets are built for Apple Silicon only",
          "gpuVendor": "apple",
          "disk": [
            {"value": 4.26, "unit": "GB", "source": "size of the q8_0 weight files", "what": "model weights"},
            {"value": 0.27, "unit": "GB", "source": "size of the audio decoder weights", "what": "VAE"}
          ],
          "licenceNotice": true
        }
      ]
    },
    {
      "kind": "stems",
      "label": "splitting stems",
      "recipes": [
        {
          "id": "stems.htdemucs.cuda",
          "label": "HTDemucs on your NVIDIA card",
          "model": "htdemucs",
          "pluginId": "vx.quarn.processor.stems-demucs",
          "backend": "cuda",
          "availability": "available",
          "platforms": ["win32-x64"],
          "platformsSource": "the separator pack is published for Windows x64 only",
          "minVram": {"value": 0.7, "unit": "GB", "source": "peak graphics memory of splitting a four-minute song"},
          "disk": [
            {"value": 84, "unit": "MB", "source": "size of the htdemucs weight file", "what": "model weights"}
          ],
          "licenceNotice": false
        },
        {
          "id": "stems.htdemucs.cpu",
          "label": "HTDemucs on your processor",
          "model": "htdemucs",
          "pluginId": "vx.quarn.processor.stems-demucs",
          "backend": "cpu",
          "availability": "available",
          "platforms": ["win32-x64"],
          "platformsSource": "the separator pack is published for Windows x64 only",
          "minRam": {"value": 1.1, "unit": "GB", "source": "peak memory of splitting a four-minute song on the processor"},
          "disk": [
            {"value": 84, "unit": "MB", "source": "size of the htdemucs weight file", "what": "model weights"}
          ],
          "licenceNotice": false,
          "downgrade": "Stems are split on the processor instead of a graphics card. That is slower: about 25 seconds per minute of audio instead of about 2.",
          "downgradeSource": "split timings of a four-minute song on the processor and on an NVIDIA card"
        }
      ]
    },
    {
      "kind": "sfx_loop",
      "label": "making loops and sound effects",
      "recipes": [
        {
          "id": "sfx_loop.stable-audio-3-small.candidate",
          "label": "Stable Audio 3 small",
          "model": "Stable Audio 3 small-music q8_0",
          "pluginId": null,
          "backend": "cuda",
          "availability": "candidate",
          "unavailableReason": "Quarn has no engine for loops and sound effects yet. Stable Audio 3 is the candidate, but it has not been tested or packaged.",
          "unavailableSource": "engine survey for loops and sound effects; no pack exists yet",
          "disk": [
            {"value": 1.68, "unit": "GB", "source": "size of the published small-music weights at q8_0", "what": "model weights"}
          ],
          "licenceNotice": true
        }
      ]
    },
    {
      "kind": "image",
      "label": "making images",
      "noRecipeReason": "Quarn cannot make images yet. Cover generation is planned through a cloud provider and is not built.",
      "noRecipeSource": "cover images are planned through the image provider of the assistance settings",
      "recipes": []
    },
    {
      "kind": "sprite_sheet",
      "label": "making sprite sheets",
      "noRecipeReason": "Quarn cannot make sprite sheets yet. No recipe for them exists.",
      "noRecipeSource": "no engine for sprite sheets has been identified",
      "recipes": []
    },
    {
      "kind": "video_shot",
      "label": "making video shots",
      "noRecipeReason": "Quarn cannot make video yet. No recipe for it exists.",
      "noRecipeSource": "no engine for video shots has been identified",
      "recipes": []
    }
  ]
}
)json";

} // namespace quarn_planner::planner
