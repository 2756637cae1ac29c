#pragma once

// The machine's process table, read from /proc.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.hpp"

// One process as listed: an immutable value.
//
// commandWithArgs may hold the process's environment (which can carry secrets): never log it; log
// processName and pid.
class QVRunningProcess {
public:
    QVRunningProcess(int64_t pid, std::string processName, int64_t uid, std::optional<std::string> userName,
                     std::optional<std::string> commandWithArgs, std::optional<uint64_t> startTime = std::nullopt);

    // Keys "pid", "processName", "uid", "userName", "commandWithArgs"; absent strings are left out.
    static QVRunningProcess initWithDictionaryRepresentation(const platform::Value& dictionary);
    platform::Value dictionaryRepresentation() const;

    int64_t pid() const { return pid_; }
    const std::string& processName() const { return processName_; }
    int64_t uid() const { return uid_; }  // effective uid, -1 when no user record exists
    const std::optional<std::string>& userName() const { return userName_; }
    const std::optional<std::string>& commandWithArgs() const { return commandWithArgs_; }

    // Field 22 of /proc/<pid>/stat (clock ticks after boot) when the process was listed; none for a
    // value made otherwise.
    std::optional<uint64_t> startTime() const { return startTime_; }

    // Signals the process through a pidfd, only when the pid still belongs to the process that was
    // listed (same start time). False without a start time, when the process is gone, or when the
    // signal could not be sent.
    bool sendSignal(int signal) const;

    // "<QVRunningProcess: 0x…> pid name uid userName commandWithArgs"
    std::string description() const;

private:
    int64_t pid_;
    std::string processName_;
    int64_t uid_;
    std::optional<std::string> userName_;
    std::optional<std::string> commandWithArgs_;
    std::optional<uint64_t> startTime_;
};

class QVProcessLister {
public:
    // Every process, in ascending pid order. A process that ends while it is being read is left out.
    static std::vector<QVRunningProcess> runningProcesses();

    // Options: bit 1 the command line ends with string; else bit 2 begins with it; else bit 4 equals
    // it; else contains it. True at the first process whose command line passes.
    static bool runningProcessContainsProcessMatchingStringInCommandWithArgs(std::string_view string,
                                                                             int32_t options);
};
