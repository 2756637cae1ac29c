/*
 * Hands out one function-local static log handle, whose initialisation C++ serialises between
 * threads.
 */
#include "app/TWKAdminLog.hpp"

const platform::OSLog& TWKAdminLog() {
    static const platform::OSLog log("com.dovrekzo.Tarnwick", "general");
    return log;
}
