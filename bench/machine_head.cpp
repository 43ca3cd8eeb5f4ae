// The head of `make bench`: the machine the figures below come from (bench/machine.hpp).
#include "machine.hpp"

int main() {
    machine::print_head();
    return 0;
}
