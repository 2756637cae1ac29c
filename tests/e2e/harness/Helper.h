#pragma once

// The helper under test (the real tarnwick-ctl program, one system root per case) and a test client
// that talks to it through the real message layer and keeps every push it receives.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crossproject_shared/TWKCtl.h"
#include "platform/error.hpp"
#include "platform/task.hpp"
#include "platform/value.hpp"
#include "platform/xpc/Connection.h"

namespace twk::e2e {

// One helper with its own system root: policy at its default place, a fixture store with the set
// "Automatic" holding the services of twkc0 and twkd0.
class HelperProcess {
public:
    // root: the case folder (made here); clients: the executables the policy lists besides uid 0;
    // apply: the policy's "apply" ("system": the real applier acts inside the namespace it runs in).
    HelperProcess(std::filesystem::path program, std::filesystem::path root,
                  std::vector<std::filesystem::path> clients, std::string apply = "system");
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Makes the folders, the policy and the store; starts the helper and waits until its socket
    // accepts connections. freshStore false keeps the policy, the store and the applier's record of an
    // earlier start, as a restarted helper finds them.
    bool start(std::string* why, bool freshStore = true);
    // SIGTERM, 5 s, SIGKILL.
    void stop();
    // SIGKILL at once, as a crash.
    void kill();
    bool isRunning() const;
    // The helper's process id (in the caller's PID namespace); -1 before start().
    pid_t pid() const { return task_ ? task_->processIdentifier() : -1; }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path socket() const { return root_ / "run/tarnwick-ctl.sock"; }
    std::filesystem::path runDir() const { return root_ / "run/tarnwick-ctl"; }
    std::filesystem::path stateDir() const { return root_ / "var/lib/tarnwick"; }
    std::filesystem::path storeFile() const { return stateDir() / "network-preferences.json"; }
    std::filesystem::path defaultsFile() const { return stateDir() / "com.dovrekzo.tarnwick-ctl.json"; }
    std::filesystem::path logFile() const { return root_ / "var/log/tarnwick/tarnwick-ctl.log"; }
    std::filesystem::path policyFile() const { return root_ / "etc/tarnwick/tarnwick-ctl.json"; }
    std::filesystem::path resolverFile() const { return root_ / "etc/resolv.conf"; }

    // The fixture's IDs (upper-case UUIDs).
    const std::string& setID() const { return setID_; }
    const std::string& clientServiceID() const { return clientServiceID_; }  // twkc0
    const std::string& dummyServiceID() const { return dummyServiceID_; }    // twkd0

    // The store as it is on disk now (null when unreadable).
    platform::Value store() const;
    // The helper's defaults file (null when absent).
    platform::Value defaults() const;
    // Its standard error so far.
    std::string standardError() const;

private:
    const std::filesystem::path program_;
    const std::filesystem::path root_;
    const std::vector<std::filesystem::path> clients_;
    const std::string apply_;
    std::string setID_, clientServiceID_, dummyServiceID_;
    platform::TaskPtr task_;
    struct Output;
    std::shared_ptr<Output> output_;
};

// A client connection with a queue of pushes.
class TestClient {
public:
    struct Push {
        std::string name;
        platform::Value data;  // null when the push had no data
    };
    struct Reply {
        bool answered = false;  // false when no callback came within the wait
        platform::ErrorPtr error;
        std::optional<platform::Value> reply;
    };

    explicit TestClient(const std::filesystem::path& socket);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Sends and waits (bounded) for the reply.
    Reply send(std::string_view command, const platform::Value* args = nullptr, double wait = 30);
    Reply send(std::string_view command, const platform::Value& args, double wait = 30) {
        return send(command, &args, wait);
    }

    std::vector<Push> pushes() const;
    // Waits until the predicate holds for the pushes received so far; false after the wait.
    bool waitFor(const std::function<bool(const std::vector<Push>&)>& done, double wait = 10) const;
    // Whether the connection reported Interrupted or Invalid.
    bool closed() const;
    // The pushes, one JSON line each, for failure reports.
    std::string describePushes() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    platform::xpc::ConnectionPtr connection_;
    TWKCtl ctl_;
};

// The index of the first push matching the predicate at or after `from`, or -1.
int findPush(const std::vector<TestClient::Push>& pushes, const std::function<bool(const TestClient::Push&)>& match,
             size_t from = 0);

// The last n lines of a text file ("" when unreadable).
std::string tail(const std::filesystem::path& file, size_t n = 200);

}  // namespace twk::e2e
