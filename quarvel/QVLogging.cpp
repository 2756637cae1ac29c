/*
 * Holds the process-wide log handle; concurrent first calls still build only one.
 */
#include "quarvel/QVLogging.hpp"

QVLogging::QVLogging() : logGeneral_("com.dovrekzo.Quarvel", "general") {}

QVLogging& QVLogging::sharedLog() {
    static QVLogging* log = new QVLogging;
    return *log;
}
