#include "quarn_planner/planner.hpp"

namespace quarn_planner::planner {

quarn_json::Result<Recipe> read_recipe_row(quarn_json::In& in) {
    return quarn_json::read<Recipe>(in);
}

} // namespace quarn_planner::planner
