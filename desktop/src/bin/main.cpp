#include "quarn_desktop_lib/app.hpp"

int main(int argc, char** argv) {
    return quarn_desktop_lib::run(argc, argv);
}
