#pragma once

#include "platform/task.hpp"

// Waiting for a child process with escalating signals.
namespace QVNSTaskAdditions {

// Waits up to `timeout` seconds for the task to end; then, as asked, sends SIGTERM and waits, then
// SIGKILL and waits. True when the task ended (a task already ended gives true at once). Signals go
// through the task's pidfd only. Blocks for up to the timeout plus the term, kill and settle waits.
bool waitUntilExitWithTimeout(platform::Task& task, double timeout, bool sendTerm, bool sendKill);

}  // namespace QVNSTaskAdditions
