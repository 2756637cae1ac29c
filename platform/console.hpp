#pragma once

#include <functional>
#include <string_view>

namespace platform::console {

// One console line: "<yyyy-MM-dd HH:mm:ss.SSS local time> <program>[<pid>:<tid>] <text>\n" to standard
// error in a single write, and the text to syslog at LOG_NOTICE unless standard error is the journal.
void log(std::string_view text);

// True when JOURNAL_STREAM names the device and inode of descriptor 2.
bool standardErrorIsJournal();

// Tests: the sink receives each text instead of standard error and syslog; null restores.
void setSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace platform::console
