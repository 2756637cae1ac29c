#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scprefs/NetworkDevices.h"

namespace platform::scprefs {

// The programs the Linux applier runs, at fixed paths.
inline constexpr std::string_view kIpProgram{"/usr/bin/ip"};

// What one run of a program gave.
struct ProgramResult {
    bool ran = false;       // started and ended by itself within the time
    int status = -1;        // exit status; -1 when it did not run, was killed or ended by a signal
    std::string output;     // standard output
    std::string errorLine;  // the first line of standard error (or why it did not run)
    bool ok() const { return ran && status == 0; }
};

// Everything the Linux applier does to the machine besides its files: programs, IPv6 sysctls and
// device lookups. Tests replace it with a recording one.
class ProgramRunner : public NetworkDevices {
public:
    virtual ~ProgramRunner() = default;
    // argv[0] is the program's absolute path. Standard input, when given, is written and closed.
    virtual ProgramResult run(const std::vector<std::string>& argv,
                              const std::optional<std::string>& input = std::nullopt) = 0;
    // /proc/sys/net/ipv6/conf/<device>/<key>: writes "0", "1" or "2"; reads the first line.
    virtual bool writeSysctl(const std::string& device, const std::string& key, const std::string& value,
                             std::string* why) = 0;
    virtual std::optional<std::string> readSysctl(const std::string& device, const std::string& key) = 0;
    // Whether the program may be run.
    virtual bool available(const std::filesystem::path& program) = 0;
};

// Values put into argument vectors are checked and written in canonical form, never copied.
// An IP literal (the whole text, no zone, no prefix) of the family (AF_INET, AF_INET6, or AF_UNSPEC
// for either) in inet_ntop's form; none when it is not one.
std::optional<std::string> canonicalIPAddress(std::string_view text, int family = 0);
// ^[A-Za-z0-9_.-]{1,15}$, not "." or "..".
bool isValidDeviceName(std::string_view name);
// A word of a recorded program output: not empty, no whitespace or control character, no leading "-".
bool isSafeWord(std::string_view word);

// The real one. Programs must pass codesign::checkProgram before every run; they run from argument
// vectors through platform::task, with only descriptors 0-2 and an environment of exactly
// PATH=/usr/sbin:/usr/bin and LC_ALL=C, and are killed after dur::LinuxApplierProgramTimeout.
class SystemProgramRunner : public ProgramRunner {
public:
    explicit SystemProgramRunner(std::filesystem::path sysctlRoot = "/proc/sys/net/ipv6/conf");
    ProgramResult run(const std::vector<std::string>& argv, const std::optional<std::string>& input) override;
    bool writeSysctl(const std::string& device, const std::string& key, const std::string& value,
                     std::string* why) override;
    std::optional<std::string> readSysctl(const std::string& device, const std::string& key) override;
    unsigned interfaceIndex(const std::string& device) override;
    bool available(const std::filesystem::path& program) override;

private:
    std::filesystem::path sysctlRoot_;
};

}  // namespace platform::scprefs
