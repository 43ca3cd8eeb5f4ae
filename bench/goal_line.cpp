// The goal line of goal.hpp for the benches written as scripts:
//   goal_line <what> <measured> at-most|at-least <limit> [<beside> [<why>]]
// Prints the line; the exit status is 0 whether or not the goal was met (2 for wrong arguments).
#include "goal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        std::fprintf(
            stderr, "usage: goal_line <what> <measured> at-most|at-least <limit> [beside [why]]\n");
        return 2;
    }
    const std::string bound = argv[3];
    if (bound != "at-most" && bound != "at-least") {
        std::fprintf(stderr, "goal_line: the bound is at-most or at-least, not %s\n", argv[3]);
        return 2;
    }
    char* end = nullptr;
    const double measured = std::strtod(argv[2], &end);
    const bool number = end != argv[2] && *end == '\0';
    const double limit = std::strtod(argv[4], &end);
    if (end == argv[4] || *end != '\0') {
        std::fprintf(stderr, "goal_line: the limit %s is not a number\n", argv[4]);
        return 2;
    }
    goal::line(argv[1], number ? measured : NAN,
               bound == "at-most" ? goal::Bound::AtMost : goal::Bound::AtLeast, limit,
               argc > 5 ? argv[5] : "", argc > 6 ? argv[6] : "");
    return 0;
}
