#pragma once

// The OpenVPN runner: starts OpenVPN child processes from configuration texts, keeps one record per
// process keyed by a fresh UUID, cuts their output into lines, turns the lines into a status, and
// stops processes by UUID or by kind.

#include <sys/types.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crossproject_shared/TWKCtlContract.h"
#include "platform/codesign/Policy.h"
#include "platform/dispatch.hpp"
#include "platform/error.hpp"
#include "platform/kvo.hpp"
#include "platform/task.hpp"
#include "platform/value.hpp"
#include "quarvel/QVIPAddress.hpp"
#include "quarvel/QVSystemInfo.hpp"

// Receives everything the runner learns. Calls come on the thread that reads the instance's output,
// except those made inside a stop, which come on the caller's thread. No lock of the runner is held.
class KEZDOpenVPNDelegate {
public:
    virtual ~KEZDOpenVPNDelegate() = default;
    // Every complete output line, before the line rules see it.
    virtual void openVPNUUIDGotLine(const std::string& uuid, const std::string& line) = 0;
    // An announced state change; read the state through serverSpecsForUUID().
    virtual void openVPNStatusChangedForUUID(const std::string& uuid) = 0;
    // A client of a server instance connected or went idle.
    virtual void openVPNConnectedClientsChangedForUUID(const std::string& uuid) = 0;
    // The process's output ended; the record is removed right after this call.
    virtual void openVPNTaskEndedForUUID(const std::string& uuid) = 0;
    // A live instance dropped; tripKillSwitch says whether the kill switch is to be tripped.
    virtual void openVPNDroppedUnexpectedlyForUUIDTripKillSwitch(const std::string& uuid, bool tripKillSwitch) = 0;
};

// One instance record. "values" holds the JSON-able keys ("state", "uuid", "type",
// "killswitchtrigger", "killswitchafter", "line_buffer", "line_buffer_client_list", "remotes",
// "notified_drop", "reading_client_list"); it and the other fields but those of lineBufferLock are
// guarded by the runner's lock. The output path keeps the line buffers and the client-list state in
// typed fields; "line_buffer", "line_buffer_client_list" and "reading_client_list" in "values" are
// brought up to date from them whenever the runner hands the record or its values out
// (instanceForUUID, instancesForUseWithJSON).
struct KEZDOpenVPNInstance {
    std::mutex lineBufferLock;  // taken before the runner's lock, never after it
    std::string lineBytes;      // the unfinished output line, as bytes (lineBufferLock)
    bool lineRead = false;      // a read came: "line_buffer" is [lineBytes decoded], else [] (lineBufferLock)
    bool lineBytesChanged = false;  // "line_buffer" lags behind lineBytes (lineBufferLock)
    // The collected lines of a client-list block ("line_buffer_client_list"), their bytes, and whether
    // a block is being read ("reading_client_list"; none: the key is absent).
    std::vector<std::string> clientListLines;
    size_t clientListBytes = 0;
    std::optional<bool> readingClientList;
    bool clientListChanged = false;  // their keys lag behind them
    platform::Value values = platform::Value::object();
    platform::TaskPtr task;
    std::chrono::system_clock::time_point dateLaunched;
    platform::dispatch::TimerPtr timeoutTimer;
    std::filesystem::path confFile;  // empty when the record has none
};
using KEZDOpenVPNInstancePtr = std::shared_ptr<KEZDOpenVPNInstance>;

// The value of "--setenv-safe twkuuid <UUID>" every instance is launched with; leftovers of an earlier
// run of the helper are recognised by it.
inline constexpr std::string_view kKEZDOpenVPNMarker{"twkuuid"};
// At most this many instances run at once; a start beyond fails with "too many instances".
inline constexpr size_t kKEZDOpenVPNMaxInstances = 8;

// Observable key "instances" (the UUIDs, a std::vector<std::string>): told when records come and go.
class KEZDOpenVPN : public platform::Observable {
public:
    // The machine's processes, as the stop by kinds sees and ends them.
    class ProcessTable {
    public:
        virtual ~ProcessTable() = default;
        // QVProcessLister::runningProcesses().
        virtual std::vector<QVRunningProcess> runningProcesses() = 0;
        // Through a pidfd; false when the process has gone (then nothing is sent).
        virtual bool signalProcess(const QVRunningProcess& process, int signal) = 0;
        // The program the process runs (/proc/<pid>/exe); none when it cannot be read.
        virtual std::optional<std::filesystem::path> executableOf(const QVRunningProcess& process);
        // Its argument vector (/proc/<pid>/cmdline); empty when it cannot be read.
        virtual std::vector<std::string> argumentsOf(const QVRunningProcess& process);
    };
    // /proc and pidfds.
    static std::shared_ptr<ProcessTable> systemProcessTable();

    // What the stop by kinds makes of the machine's processes. Only processes of the policy's programs
    // count, told by their executable, not by their name.
    struct ProcessKinds {
        std::vector<QVRunningProcess> own;            // the records' processes
        std::vector<QVRunningProcess> stragglers;     // marked, with a configuration in the run folder
        std::vector<QVRunningProcess> otherOpenVPN;   // the OpenVPN program run by another program
        std::vector<QVRunningProcess> ownStunnel;     // running the helper's stunnel configuration
        std::vector<QVRunningProcess> otherStunnel;   // the stunnel program run by another program
    };
    // `ownPids` are the records' processes; `runDir` holds the configurations; `stunnelConf` is the
    // relay's configuration file.
    static ProcessKinds sortProcesses(ProcessTable& table, const std::vector<pid_t>& ownPids,
                                      const std::optional<std::filesystem::path>& openvpnProgram,
                                      const std::filesystem::path& runDir,
                                      const std::optional<std::filesystem::path>& stunnelProgram,
                                      const std::filesystem::path& stunnelConf);

    struct Config {
        // The helper's policy ("openvpn", "run_dir").
        std::function<const platform::codesign::Policy&()> policy;
        // The recorded application bundle path; none when nothing is recorded.
        std::function<std::optional<std::string>()> appBundlePath;
        // The temporary folder for configuration files; empty: the policy's "run_dir".
        std::filesystem::path tempDir;
        // Absolute time: seconds since 2001-01-01 00:00:00 UTC.
        std::function<double()> now;
        std::shared_ptr<ProcessTable> processTable;
        // The relay's configuration file; empty: <state_dir>/stunnel/etc/stunnel/stunnel.conf.
        std::filesystem::path stunnelConfFile;
    };
    // The policy and bundle path record of the helper that makes the runner, the system clock, /proc
    // and the real programs.
    static Config systemConfig(std::function<const platform::codesign::Policy&()> policy,
                               std::function<std::optional<std::string>()> appBundlePath);

    explicit KEZDOpenVPN(Config config);
    ~KEZDOpenVPN() override;
    KEZDOpenVPN(const KEZDOpenVPN&) = delete;
    KEZDOpenVPN& operator=(const KEZDOpenVPN&) = delete;

    // The new instance's UUID, or none with *error (5013, 5012, 5014, 5015, 9012), or none without an
    // error when the configuration file could not be written. obfuscateOnPort is ignored (pass -1).
    std::optional<std::string> startInstanceWithConfString(std::string_view confString, bool killSwitchTrigger,
                                                           int64_t obfuscateOnPort, platform::ErrorPtr* error);
    // Null, or 9000 when there is no such instance. Sends SIGTERM and does not wait.
    platform::ErrorPtr stopInstanceWithUUID(const std::string& uuid);
    // True when at least one instance was stopped without error.
    bool stopAll();
    // KEZDStopFlags; the outputs (each optional) are counted before anything is stopped. Flag 4 and the
    // stunnel processes of other programs are only counted and logged: nothing but the helper's own
    // instances, its marked leftovers and the processes running its relay configuration is signalled.
    // The instances flag 1 stops are waited for (see endStoppedTasks); false when one did not end.
    bool stopProcesses(int32_t flags, bool* thereWereKnownKezProcesses, bool* thereWereStragglerKezProcesses,
                       bool* thereWereNonKezProcesses, bool* thereWereStunnelProcesses);
    // Whether a stop of all kinds may find something to stop: an instance of this runner has a process,
    // or no stop of all kinds has yet found the process list clear of leftovers (marked stragglers, the
    // relay's processes) and every stopped instance ended. False lets a stop skip the process list.
    bool mayHaveProcessesToStop() const;
    // Waits for processes that were sent SIGTERM. OpenVPN drops a SIGTERM that comes while it starts
    // up and then runs on, so one still running after the term wait gets SIGTERM again, and one still
    // running after another term wait SIGKILL. True when all have ended (been reaped).
    static bool endStoppedTasks(std::vector<platform::TaskPtr> tasks);

    // UUID → the record's JSON-able entries.
    platform::Value instancesForUseWithJSON();
    // {"uuid", "state"}; {} and 12210 for an unknown UUID.
    platform::Value serverSpecsForUUID(const std::string& uuid, platform::ErrorPtr* error = nullptr);
    // The record, its values up to date; null for an unknown UUID.
    KEZDOpenVPNInstancePtr instanceForUUID(const std::string& uuid);
    void removeInstanceForUUID(const std::string& uuid);
    // The policy's OpenVPN program when a bundle path is recorded and checkProgram accepts it.
    std::optional<std::filesystem::path> openVPNBinPath();

    KEZDOpenVPNDelegate* delegate() const { return delegate_.load(); }
    void setDelegate(KEZDOpenVPNDelegate* delegate) { delegate_.store(delegate); }

    std::shared_ptr<const QVIPAddressIPv6> ipv6_ip() const { return ipv6Ip_.load(); }
    void setIpv6_ip(std::shared_ptr<const QVIPAddressIPv6> address) { ipv6Ip_.store(std::move(address)); }
    std::shared_ptr<const QVIPAddressIPv6> ipv6_gw() const { return ipv6Gw_.load(); }
    void setIpv6_gw(std::shared_ptr<const QVIPAddressIPv6> address) { ipv6Gw_.store(std::move(address)); }

    // Methods that no command calls.
    void timeout(const std::string& uuid);
    void removeDefunctInstances();
    platform::ErrorPtr restartStoppedInstanceWithUUID(const std::string& uuid);
    platform::ErrorPtr signalSIGUSR2ToInstanceWithUUID(const std::string& uuid);
    // The reply gets (error, clients) on a queue of the runner, or on the caller's thread for 29771/29772.
    void connectedClientsWithReply(std::function<void(platform::ErrorPtr, platform::Value)> reply);
    std::vector<std::string> instanceUUIDs();
    void serverSpecsWithReply(const std::function<void(platform::ErrorPtr, platform::Value)>& reply);
    // The reply gets (error, version) once the program's output ended (8787, 8788).
    void versionWithReply(std::function<void(platform::ErrorPtr, std::optional<std::string>)> reply);
    bool openVPNIsInstalledWithError(platform::ErrorPtr* error = nullptr);
    KEZDOpenVPNInstancePtr instanceForPID(pid_t pid);
    // By the read end of the instance's output pipe.
    KEZDOpenVPNInstancePtr instanceForReadFileHandle(int fd);

    // Steps, public so tests can drive them without a process.
    // The temporary folder with a trailing "/", checked and made as needed; none on failure.
    std::optional<std::string> pathToTempDir();
    std::optional<std::filesystem::path> pathToTempConfFileForUUID(const std::string& uuid);
    static std::vector<std::string> extractRemotesFromOpenVPNConf(std::string_view conf);
    // Makes a record (state 3) for the task (may be null) and returns its UUID.
    std::string addInstance(platform::TaskPtr task, bool killSwitchTrigger, std::vector<std::string> remotes,
                            std::filesystem::path confFile = {});
    // One read of an instance's output; an empty chunk is the end of the output.
    void taskDataForUUID(std::span<const uint8_t> data, const std::string& uuid);
    void parseDataForUUID(std::span<const uint8_t> data, const std::string& uuid);
    void endOfOutputForUUID(const std::string& uuid);
    // The line rules.
    void readLineForUUID(const std::string& line, const std::string& uuid);
    void processClientListForUUID(const std::string& uuid);

    // A remainder of output longer than this without a line feed is handed on as a line.
    static constexpr size_t kMaxLineBytes = 64 * 1024;
    // The most a client-list block collects; further lines are dropped.
    static constexpr size_t kMaxClientListLines = 256;
    static constexpr size_t kMaxClientListBytes = 64 * 1024;

    // "<KEZDOpenVPN: 0x…>"
    std::string description() const;

    // A line rule: "line", "state" (none for a kill-switch trigger), exact match, trigger disposition.
    // What a matching line means for its instance.
    enum class LineKind {
        running,             // the tunnel is up
        failed,              // the instance is stopped and in error
        clientsChanged,      // a client came or went (server mode)
        clientListStart,     // the lines up to the list's end are collected
        clientListEnd,
        killSwitchTrigger,   // the tunnel went down under a running instance
    };
    struct LineRule {
        std::string_view line;
        LineKind kind;
        bool exact;
    };
    static const std::vector<LineRule>& lineRules();
    // The first rule matching the line, or null.
    static const LineRule* matchingRule(std::string_view line);
    // The client entries of a client-list block's collected lines.
    static platform::Value clientsFromClientListLines(const std::vector<std::string>& lines);

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    struct LifeGuard;

    // The UUID's entry of instances_ (the lock held), or null.
    const KEZDOpenVPNInstancePtr* findRecord(const std::string& uuid);
    // The record without bringing its values up to date (what the output path uses).
    KEZDOpenVPNInstancePtr recordForUUID(const std::string& uuid);
    bool hasRecord(const std::string& uuid);
    // Writes the typed line-buffer and client-list fields into the record's values where they changed.
    void updateValues(KEZDOpenVPNInstance& record);
    // values[key], found without making a key or a node when it is there.
    static platform::Value& valueEntry(platform::Value& values, std::string_view key);

    void insertRecord(const std::string& uuid, const platform::TaskPtr& task, std::optional<bool> killSwitchTrigger,
                      std::vector<std::string> remotes, const std::filesystem::path& confFile);
    // Removes the UUID's record when it is `record` (any record when null); observers of "instances" are told.
    void eraseRecord(const std::string& uuid, const KEZDOpenVPNInstancePtr& record);
    void taskData(std::span<const uint8_t> data, const std::string& uuid, const platform::Task* source);
    void clientListTimedOut();
    void setStateForUUID(const std::string& uuid, int32_t state);
    void reportDrop(const std::string& uuid, bool trip);
    void watchOutput(const platform::TaskPtr& task, const std::string& uuid);
    void vpnStateChangedForUUID(const std::string& uuid);
    void evaluateKillSwitchTrigger(const LineRule& rule, const std::string& uuid);
    // Whether an unexpected drop trips the kill switch: the instance asked for it, its grace time is over
    // and no drop was reported for it yet. Both the trigger lines and the end of the output ask this.
    static bool dropTripsKillSwitch(const platform::Value& values, double now);
    void unmatchedLineForUUID(const std::string& line, const std::string& uuid);
    void deleteConfFile(const std::filesystem::path& file);
    std::filesystem::path tempDirPath();
    std::filesystem::path stunnelConfPath();

    const Config config_;
    const std::shared_ptr<LifeGuard> guard_;
    const platform::dispatch::QueuePtr queue_;
    std::atomic<KEZDOpenVPNDelegate*> delegate_{nullptr};
    std::atomic<std::shared_ptr<const QVIPAddressIPv6>> ipv6Ip_;
    std::atomic<std::shared_ptr<const QVIPAddressIPv6>> ipv6Gw_;

    mutable std::recursive_mutex lock_;
    // Every change to it goes with forgetting lastFound_.
    std::map<std::string, KEZDOpenVPNInstancePtr> instances_;
    // The record findRecord found last, and its UUID: output comes for one UUID read after read.
    std::string lastFoundUUID_;
    KEZDOpenVPNInstancePtr lastFound_;
    size_t starting_ = 0;  // starts between the limit check and their record
    bool leftoversPossible_ = true;  // see mayHaveProcessesToStop
    // The running client-list query.
    platform::Value connectedClientsForAllInstancesBuild_ = platform::Value::array();
    std::vector<std::string> waitingOnClientListFromUUIDs_;
    platform::dispatch::TimerPtr waitingOnClientListFromUUIDsTimeout_;
    std::function<void(platform::ErrorPtr, platform::Value)> connectedClientsCB_;
};
