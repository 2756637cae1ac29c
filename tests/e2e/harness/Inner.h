#pragma once

// The two parts of a namespace test program: the outer part (host namespaces) makes the namespaces and
// runs the program again as `--inner` inside the client namespace and a new PID namespace, where the
// inner part is PID 1, reaps, and runs the tests in a child.

#include <filesystem>
#include <string>
#include <vector>

#include "harness/Netns.h"
#include "harness/Runner.h"

namespace twk::e2e {

// The case folders' root, and the pair's two namespaces, as the inner part finds them.
inline constexpr const char* kRootVariable = "TWK_E2E_ROOT";
inline constexpr const char* kServerNamespaceVariable = "TWK_E2E_SERVER_NS";
inline constexpr const char* kClientNamespaceVariable = "TWK_E2E_CLIENT_NS";

// PID 1 of the new PID namespace: a child runs the tests (GoogleTest, with the arguments), this reaps
// every orphan until the child ends, and returns the child's status.
int innerMain(int argc, char** argv, const std::string& processName);

// Runs this program again as `ip netns exec <client> unshare --pid --fork --mount-proc <self> --inner`
// with the given arguments, the pair's names and the named variables that are set in its environment;
// its exit status.
int runInner(const NamespacePair& pair, int argc, char** argv, const std::vector<std::string>& variables = {});

}  // namespace twk::e2e
