// Test main: every test executable runs inside a private root so no test touches the real home
// folder or /var.
#include <gtest/gtest.h>

#include "test_env.hpp"

int main(int argc, char** argv) {
    twk::test::prepareProcess(argc, argv);
    const int rc = RUN_ALL_TESTS();
    twk::test::endProcess(rc);
}
