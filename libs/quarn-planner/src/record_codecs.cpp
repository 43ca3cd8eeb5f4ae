// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_planner/planner.hpp"

QUARN_JSON_RECORD_CODEC(quarn_planner::planner::Quantity);
QUARN_JSON_RECORD_CODEC(quarn_planner::planner::Recipe);
QUARN_JSON_RECORD_CODEC(quarn_planner::planner::JobRequirements);
QUARN_JSON_RECORD_CODEC(quarn_planner::planner::RequirementTable);
QUARN_JSON_RECORD_CODEC(quarn_planner::planner::InstalledPack);
QUARN_JSON_RECORD_CODEC(quarn_planner::planner::PlannerFacts);
QUARN_JSON_RECORD_CODEC(quarn_planner::planner::RecipeRef);
QUARN_JSON_RECORD_CODEC(quarn_planner::planner::SkippedRecipe);
