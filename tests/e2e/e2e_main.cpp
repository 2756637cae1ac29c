// Exits with CTest's skip code 77 when the harness cannot run here; otherwise runs the tests in the
// private test root.
#include <cstdio>
#include <string>

#include "harness/Netns.h"

int twk_test_main(int argc, char** argv);

int main(int argc, char** argv) {
    const std::string why = twk::e2e::unavailableReason();
    if (!why.empty()) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 77;
    }
    return twk_test_main(argc, argv);
}
