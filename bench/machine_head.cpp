// The head of `make bench`: the processor, its vector flags and the vector-width cap in force.
#include "machine.hpp"

int main() {
    machine::print_head();
    return 0;
}
