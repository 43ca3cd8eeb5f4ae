#pragma once
// The two steps of a run that spend the machine's resources: the space budgets checked before
// anything is written, and the backup of every inventoried file.
#include "quarn_adopt/adopt.hpp"
#include "quarn_adopt/copy.hpp"
#include "quarn_adopt/inventory.hpp"
#include "quarn_adopt/manifest.hpp"

#include <vector>

namespace quarn_adopt::steps {

// One budget per destination volume, each already checked.
Result<std::vector<copy::Budget>> budgets(const inventory::Inventory& inventory,
                                          const manifest::Manifest& manifest,
                                          const AdoptOptions& options, probes::Probes& probes);

// The records of every entry in inventory order: heavy files hard-linked where possible, the
// others (and heavy files that cannot be linked) copied with their digests.
Result<std::vector<manifest::FileRecord>> back_up(const inventory::Inventory& inventory,
                                                  const manifest::Manifest& manifest,
                                                  std::vector<copy::Budget>& budgets,
                                                  probes::Probes& probes);

} // namespace quarn_adopt::steps
