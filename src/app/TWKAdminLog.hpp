#pragma once

#include "platform/oslog.hpp"

// The application's unified-log handle ("com.dovrekzo.Tarnwick", "general"), made once on first use;
// the administration panel logs through it.
const platform::OSLog& TWKAdminLog();
