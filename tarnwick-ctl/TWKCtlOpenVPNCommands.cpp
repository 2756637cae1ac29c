/*
 * Runs the helper's connect, stop and install requests for OpenVPN and turns runner events into
 * pushes. A connect blocks its caller on a ConnectState while openVPNConnectClient starts OpenVPN
 * at once or first starts a local stunnel relay; on the relay path the configuration and
 * completion stay parked until stunnelOpened or stunnelClosed takes them. Relay, configuration and
 * completion form one group under stunnelLock_, and relay callbacks act on the group only if their
 * relay is still the held one. prepareStunnelInstallation builds the folders and key file below
 * the root that the relay's configuration names.
 */
#include "tarnwick-ctl/TWKCtlOpenVPNCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/durations.hpp"
#include "platform/fs.hpp"
#include "platform/task.hpp"
#include "platform/unique_fd.hpp"
#include "quarvel/QVLog.hpp"
#include "quarvel/QVNSTaskAdditions.hpp"
#include "tarnwick-ctl/TWKCtlArguments.h"

#ifndef TWK_STUNNEL_CERT_ST
// This and the next macro can be set by the build. With both defaults certificateSubject()
// contains "/ST=Norvesta/L=na/".
#define TWK_STUNNEL_CERT_ST "Norvesta"
#endif
#ifndef TWK_STUNNEL_CERT_L
#define TWK_STUNNEL_CERT_L "na"
#endif

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::Value;

namespace {

constexpr std::string_view kChildPath{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// What one "connect-openvpn" waits for. The completion holds it, never the command's stack.
struct ConnectState {
    std::mutex mutex;
    std::condition_variable cv;
    // The wait's predicate: set under the mutex together with error and uuid, so the waiter that
    // sees it true also sees both results.
    bool done = false;
    // Set by the waiter when its time runs out. A completion that comes later finds it and leaves
    // the results alone, since the reply has already been given.
    bool abandoned = false;
    ErrorPtr error;
    std::optional<std::string> uuid;
};

ErrorPtr stunnelClosedError() {
    return platform::makeError(std::string(kKEZDStunnelErrorDomain), 14433, std::string("Stunnel closed unexpectedly"));
}

// Wraps the runner's text in the command's own error code. A null argument is allowed and stands
// for a runner that gave neither a UUID nor a reason.
ErrorPtr noInstanceError(const ErrorPtr& runnerError) {
    return TWKErrors::errorWithCode(TWKErrorCode::couldnt_start_openvpn,
                                    runnerError ? runnerError->localizedDescription() : "no instance started");
}

std::string errorText(const ErrorPtr& error) { return error ? error->localizedDescription() : std::string("(null)"); }

// Makes a missing folder with exactly `mode`; an existing one is left as it is.
void makeFolder(const fs::path& path, mode_t mode) {
    struct stat st {};
    // lstat does not follow links, so even a symbolic link whose target is missing counts as
    // existing and is left alone.
    if (::lstat(path.c_str(), &st) == 0) return;
    // mkdir's mode is cut by the process umask, so chmod sets it again: with umask 0177 a
    // requested 0700 would come out as 0600. The || stops at the first failing call, so errno
    // belongs to that call.
    if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0) {
        QVLog(4, "Unable to create {}: {}", path.string(), std::strerror(errno));
    }
}

// An unreadable file gives none, an empty one an empty string; the caller has to test for both.
std::optional<std::string> readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

}  // namespace

// The object has to be owned by a shared_ptr: openVPNConnectClient gives the relay
// weak_from_this(), which would be empty for an object made in another way, and no relay event
// would arrive.
std::shared_ptr<TWKCtlOpenVPNCommands> TWKCtlOpenVPNCommands::make(Config config) {
    return std::make_shared<TWKCtlOpenVPNCommands>(PassKey{}, std::move(config));
}

// Relies on ownRunner_ being declared before config_: the pointer is already constructed when
// withRunner fills it. In the opposite order its own initialisation would come afterwards and lose
// the runner that config_ points to.
TWKCtlOpenVPNCommands::TWKCtlOpenVPNCommands(PassKey, Config config)
    : config_(withRunner(std::move(config), ownRunner_)) {}

// After this config.openVPN is not null, which openVPN() relies on when it dereferences it. A
// runner passed in by the caller leaves ownRunner empty, so it is not deleted here.
TWKCtlOpenVPNCommands::Config TWKCtlOpenVPNCommands::withRunner(Config config, std::unique_ptr<KEZDOpenVPN>& ownRunner) {
    if (config.openVPN == nullptr) {
        ownRunner = std::make_unique<KEZDOpenVPN>(KEZDOpenVPN::systemConfig(config.policy, config.appBundlePath));
        config.openVPN = ownRunner.get();
    }
    return config;
}

TWKCtlOpenVPNCommands::~TWKCtlOpenVPNCommands() {
    KEZDOpenVPN& runner = openVPN();
    // A runner passed in outlives this object and holds a plain pointer to its delegate, so the
    // pointer must be taken back. The comparison leaves a delegate that someone else has set since
    // then in place.
    if (runner.delegate() == this) runner.setDelegate(nullptr);
}

KEZDOpenVPN& TWKCtlOpenVPNCommands::openVPN() const { return *config_.openVPN; }

std::string TWKCtlOpenVPNCommands::certificateSubject() {
    return fmt::format("/C=US/ST={}/L={}/O=Dovrek Software/CN=tarnwick-user/", TWK_STUNNEL_CERT_ST,
                       TWK_STUNNEL_CERT_L);
}

void TWKCtlOpenVPNCommands::push(std::string_view command, const Value& dict) const {
    if (config_.push) config_.push(command, dict);
}

std::optional<std::string> TWKCtlOpenVPNCommands::startInstance(std::string_view confString, bool killSwitchTrigger,
                                                                ErrorPtr* error) {
    if (config_.startInstance) return config_.startInstance(confString, killSwitchTrigger, error);
    return openVPN().startInstanceWithConfString(confString, killSwitchTrigger, -1, error);
}

std::shared_ptr<KEZDStunnel> TWKCtlOpenVPNCommands::stunnel() const {
    // Returns a counted copy taken under the lock, so the caller can go on using the relay after
    // another thread has replaced or dropped it.
    std::lock_guard g(stunnelLock_);
    return stunnel_;
}

// MARK: - Commands

std::optional<Value> TWKCtlOpenVPNCommands::cmdConnectOpenVPN(const Value* args, ErrorPtr* retErr) {
    // A missing port becomes -1, which openVPNConnectClient reads as "no relay": a host without a
    // port therefore connects directly. A missing configuration is passed on as an empty string.
    return connectOpenVPN(argString(args, kTWKCtlArgConfStr).value_or(std::string()),
                          argDouble(args, kTWKCtlArgTimeout).value_or(0), argString(args, kTWKCtlArgStunnelHost),
                          argInt64(args, kTWKCtlArgStunnelPort).value_or(-1),
                          argBool(args, kTWKCtlArgKillSwitchTrigger).value_or(false), retErr);
}

std::optional<Value> TWKCtlOpenVPNCommands::cmdOpenVPNStop(const Value* args, ErrorPtr* retErr) {
    platform::setError(retErr, nullptr);
    return Value{{kTWKCtlReplyStoppedFlags, openVPNStopWithFlags(argInt32(args, kTWKCtlArgFlags).value_or(0))}};
}

std::optional<Value> TWKCtlOpenVPNCommands::cmdDisconnectOpenVPN(const Value*, ErrorPtr* retErr) {
    QVLog(1, "Received _cmdDisconnectOpenVPNRetErr:");
    // Without an instance of ours and with the leftovers of an earlier run already dealt with, there is
    // nothing to stop and no process list to read.
    if (!openVPN().mayHaveProcessesToStop()) {
        QVLog(1, "No OpenVPN of ours runs; nothing to stop");
        platform::setError(retErr, nullptr);
        return Value::object();
    }
    bool known = false, stragglers = false, others = false, stunnels = false;
    // The four kinds reported back go only to the log; the reply depends on the return value
    // alone.
    const bool ended = openVPN().stopProcesses(KEZDStopFlagsAll, &known, &stragglers, &others, &stunnels);
    QVLog(1, "OpenVPN stopped with: {} {} {} {}", int(known), int(stragglers), int(others), int(stunnels));
    QVLog(1, "Finished disconnect method. We should signal our wait-on-open semaphore shortly.");
    // The reply comes once the instances have ended; one that could not be ended is not a success.
    if (!ended) {
        platform::setError(retErr, TWKErrors::errorWithCode(TWKErrorCode::failed_to_stop_all_ovpn,
                                                            "an OpenVPN process did not end"));
        return std::nullopt;
    }
    platform::setError(retErr, nullptr);
    return Value::object();
}

std::optional<Value> TWKCtlOpenVPNCommands::cmdGetOpenVPNUUIDs(const Value*, ErrorPtr* retErr) {
    platform::setError(retErr, nullptr);
    return Value{{kTWKCtlReplyUUIDs, Value::array()}};
}

std::optional<Value> TWKCtlOpenVPNCommands::cmdMasterInstall(const Value*, ErrorPtr* retErr) {
    QVLog(1, "Inside ctl, doing master install");
    // The recorded path is only a condition here, its value is not used.
    // prepareStunnelInstallation reports its failures through the log, so they do not change the
    // reply.
    if (!config_.appBundlePath || !config_.appBundlePath()) {
        platform::setError(retErr, TWKErrors::errorWithCode(TWKErrorCode::install_failed));
        return std::nullopt;
    }
    prepareStunnelInstallation();
    platform::setError(retErr, nullptr);
    return Value::object();
}

// The relay is stopped after OpenVPN, and also when stopping OpenVPN failed. The reply and *retErr
// describe the OpenVPN part; a relay error is only logged.
std::optional<Value> TWKCtlOpenVPNCommands::disconnectAllStopPart(ErrorPtr* retErr) {
    std::optional<Value> reply = cmdDisconnectOpenVPN(nullptr, retErr);
    if (stunnel() != nullptr) {
        ErrorPtr error;
        if (!stopStunnelWithError(&error)) QVLog(1, "Stopping the relay: {}", errorText(error));
    }
    return reply;
}

std::optional<Value> TWKCtlOpenVPNCommands::connectOpenVPN(const std::string& confString, double,
                                                           const std::optional<std::string>& stunnelHost,
                                                           int64_t stunnelPort, bool killSwitchTrigger,
                                                           ErrorPtr* retErr) {
    // Set before anything starts, so that the first lines and status changes of the new instance
    // already reach this object.
    openVPN().setDelegate(this);
    auto state = std::make_shared<ConnectState>();
    // The completion shares ownership of the state, so it can still run after this function has
    // returned. The mutex is not yet held here, so a completion that comes quickly on another
    // thread is not blocked by this one.
    openVPNConnectClient(stunnelHost, stunnelPort, killSwitchTrigger, confString,
                         [state](ErrorPtr error, std::optional<std::string> uuid) {
                             std::lock_guard g(state->mutex);
                             if (state->abandoned || state->done) {
                                 QVLog(4, "connect-openvpn completion came after the wait ended; dropped");
                                 return;
                             }
                             state->error = std::move(error);
                             state->uuid = std::move(uuid);
                             state->done = true;
                             state->cv.notify_all();
                         });

    std::unique_lock lock(state->mutex);
    const auto wait = std::chrono::duration<double>(platform::seconds(platform::dur::TWKCtlHelperSideConnectWait));
    // The predicate covers a completion that ran before the wait began as well as spurious
    // wake-ups. The thread that serves the completion queue must not be the one waiting here, or
    // the queued completion could not run and the wait would end in the timeout.
    if (!state->cv.wait_for(lock, wait, [&] { return state->done; })) {
        state->abandoned = true;
        platform::setError(retErr, TWKErrors::errorWithCode(TWKErrorCode::ctl_proxy_timed_out));
        return std::nullopt;
    }
    // An error wins over a UUID delivered with it.
    if (state->error) {
        platform::setError(retErr, state->error);
        return std::nullopt;
    }
    if (!state->uuid) {
        platform::setError(retErr, noInstanceError(nullptr));
        return std::nullopt;
    }
    platform::setError(retErr, nullptr);
    // The reply means that the instance was started, not that the tunnel is up; later states reach
    // the clients through openVPNStatusChangedForUUID.
    return Value{{kTWKCtlReplyUUID, *state->uuid}, {kTWKCtlReplyState, int32_t(KEZDStatusStarting)}};
}

void TWKCtlOpenVPNCommands::openVPNConnectClient(const std::optional<std::string>& stunnelHost, int64_t stunnelPort,
                                                 bool killSwitchTrigger, const std::string& confString,
                                                 Completion completion) {
    QVLog(1, "Deep within twkctl, connecting to openvpn with KST: {}", int(killSwitchTrigger));
    const platform::dispatch::QueuePtr queue =
        config_.completionQueue ? config_.completionQueue : platform::dispatch::mainQueue();

    if (stunnelHost && stunnelPort >= 0) {
        // The policy's stunnel, never a program inside the recorded bundle; loopback only.
        auto relay = KEZDStunnel::make(config_.stunnel, 1, *stunnelHost, stunnelPort, std::string("127.0.0.1"),
                                       TWKStunnelLocalPort);
        QVLog(1, "Will start stunnel on client side. Port {}", stunnelPort);
        relay->setDelegate(weak_from_this());
        std::shared_ptr<KEZDStunnel> previous;
        {
            // All three fields are filled before the relay starts, because stunnelOpened may come
            // on another thread before startStunnelWithError has returned and looks for them.
            std::lock_guard g(stunnelLock_);
            previous = std::exchange(stunnel_, relay);
            stunnelConf_ = confString;
            stunnelCB_ = completion;
        }
        // Done outside the lock. An event of the old relay that slips in before this is turned
        // away by the identity checks in stunnelOpened and stunnelClosed.
        if (previous) previous->setDelegate({});

        ErrorPtr startError;
        if (relay->startStunnelWithError(&startError)) {
            QVLog(1, "Started stunnel. Saved our callback, and will call at a later date.");
            return;
        }
        ErrorPtr error = TWKErrors::errorWithCode(TWKErrorCode::couldnt_start_stunnel, errorText(startError));
        QVLog(8, "Couldn't start stunnel. Err: {}", errorText(startError));
        bool stillOurs = false;
        {
            std::lock_guard g(stunnelLock_);
            // Another connect or a stop may have changed the held relay while this one was
            // starting. Its fields must then stay untouched, and no completion is queued from
            // here.
            if (stunnel_ == relay) {
                stillOurs = true;
                stunnel_.reset();
                stunnelConf_.reset();
                stunnelCB_ = nullptr;
            }
        }
        relay->setDelegate({});
        if (stillOurs) queue->async([completion, error] { completion(error, std::nullopt); });
        return;
    }

    std::shared_ptr<KEZDStunnel> dropped;
    {
        std::lock_guard g(stunnelLock_);
        dropped = std::exchange(stunnel_, nullptr);
    }
    if (dropped) {
        QVLog(8, "_stunnel unexpectedly non-nil");
        dropped->setDelegate({});
    }

    // The start itself runs on the caller's thread; only its result goes through the queue.
    ErrorPtr runnerError;
    std::optional<std::string> uuid = startInstance(confString, killSwitchTrigger, &runnerError);
    // Either sign is enough for a failure: no UUID, or an error next to a UUID.
    ErrorPtr error = (!uuid || runnerError) ? noInstanceError(runnerError) : nullptr;
    queue->async([completion, error, uuid] { completion(error, uuid); });
}

int32_t TWKCtlOpenVPNCommands::openVPNStopWithFlags(int32_t flags) {
    bool known = false, stragglers = false, others = false, stunnels = false;
    openVPN().stopProcesses(flags, &known, &stragglers, &others, &stunnels);
    // One bit for each kind that was reported: known and others give 1 + 4 = 5, all four give 15,
    // none gives 0.
    return (known ? 1 : 0) + (stragglers ? 2 : 0) + (others ? 4 : 0) + (stunnels ? 8 : 0);
}

bool TWKCtlOpenVPNCommands::stopStunnelWithError(ErrorPtr* error) {
    std::shared_ptr<KEZDStunnel> relay = stunnel();
    if (!relay) {
        platform::setError(error, nullptr);
        return true;
    }
    // Called without stunnelLock_, since the relay's callbacks take that non-recursive mutex. The
    // delegate is removed only afterwards, so a close event during the stop can still reach
    // stunnelClosed and end a connect that is waiting.
    const bool stopped = relay->stopStunnelWithError(error);
    relay->setDelegate({});
    std::lock_guard g(stunnelLock_);
    // A connect on another thread may have installed a new relay during the stop; its fields are
    // not cleared. The old relay is dropped even if stopping it failed.
    if (stunnel_ == relay) {
        stunnel_.reset();
        stunnelCB_ = nullptr;
        stunnelConf_.reset();
    }
    return stopped;
}

// MARK: - The stunnel tree

void TWKCtlOpenVPNCommands::prepareStunnelInstallation() {
    QVLog(1, "[KEZCtl _prepareStunnelInstallation]");
    const fs::path root = config_.stunnel.rootDir;
    platform::ErrorPtr dirError;
    if (!platform::fs::createDirectories(root, 0755, &dirError)) {
        QVLog(8, "Unable to create {}: {}", root.string(), errorText(dirError));
    }
    makeFolder(root / "etc", 0700);
    makeFolder(root / "etc/stunnel", 0700);

    const fs::path pem = root / "etc/stunnel/stunnel.pem";
    struct stat st {};
    // An existing stunnel.pem is kept, so repeated installs reuse the same key and certificate,
    // and openssl runs only while the file is missing.
    if (::lstat(pem.c_str(), &st) != 0) {
        const fs::path cert = root / "stunnel.cert.pem";
        const fs::path key = root / "stunnel.key.pem";
        std::error_code ec;
        // Leftovers of an interrupted run must go first: they could be taken for this run's
        // output, and the umask set below affects only newly created files. A file that is not
        // there is no error.
        fs::remove(cert, ec);
        fs::remove(key, ec);

        std::optional<fs::path> openssl;
        if (config_.policy) openssl = config_.policy().program("openssl");
        if (!openssl) openssl = fs::path("/usr/bin/openssl");
        ErrorPtr checkError;
        // The check applies to the policy's choice and to the fallback path alike, and a refused
        // program is not launched.
        if (!platform::codesign::checkProgram(*openssl, &checkError)) {
            QVLog(8, "Refusing program {}: {}", openssl->string(), errorText(checkError));
        } else {
            platform::TaskSpec spec;
            spec.executable = *openssl;
            // With -x509 openssl writes a self-signed certificate instead of a signing request,
            // and -nodes leaves the key without a passphrase, which nobody could type as standard
            // input is null.
            spec.arguments = {"req",   "-new",  "-newkey", "rsa:2048", "-x509",        "-days",
                              "365",   "-nodes", "-subj",  certificateSubject(), "-out", cert.string(),
                              "-keyout", key.string()};
            spec.environment = std::vector<std::string>{std::string(kChildPath)};
            spec.standardInput = platform::Stdio::Null;
            spec.standardOutput = platform::Stdio::Null;
            spec.standardError = platform::Stdio::Null;
            // Keeps the key file private from its creation: a file asked for with 0666 comes out
            // as 0600.
            spec.umask = 077;
            QVLog(1, "generating CSR");
            ErrorPtr launchError;
            platform::TaskPtr task = platform::Task::launch(std::move(spec), &launchError);
            // When the launch fails or the process hangs, no stunnel.pem is written, so the next
            // call tries again.
            if (!task) {
                QVLog(8, "Unable to launch openssl: {}", errorText(launchError));
            } else if (!task->waitUntilExit(platform::seconds(platform::dur::TWKCtlHelperSideOpensslWait))) {
                QVNSTaskAdditions::waitUntilExitWithTimeout(*task, 0, true, true);
                QVLog(1, "openssl task done");
                QVLog(8, "openssl process stuck");
            } else {
                QVLog(1, "openssl task done");
                QVLog(1, "openssl task finished with {}", task->exitStatus().value_or(-1));
                std::optional<std::string> certText = readText(cert);
                std::optional<std::string> keyText = readText(key);
                // The exit status is only logged; what counts is that both files can be read and
                // hold text. This also makes the back() and front() calls below valid.
                if (certText && keyText && !certText->empty() && !keyText->empty()) {
                    std::string joined = *keyText;
                    // PEM markers need lines of their own, so a newline goes in only where neither
                    // side has one: "K" and "C" become "K\nC\n", while "K\n" and "C\n" are joined
                    // unchanged.
                    if (joined.back() != '\n' && certText->front() != '\n') joined += '\n';
                    joined += *certText;
                    if (joined.back() != '\n') joined += '\n';
                    ErrorPtr writeError;
                    // Because the mere presence of stunnel.pem skips generation later, it must not
                    // appear half written.
                    if (!platform::fs::writeFileAtomically(pem, joined, 0600, &writeError)) {
                        QVLog(8, "Couldn't write PEM. Error: {}", errorText(writeError));
                    }
                    // The key's text is no longer needed in memory.
                    std::fill(joined.begin(), joined.end(), '\0');
                    std::fill(keyText->begin(), keyText->end(), '\0');
                }
            }
        }
        std::error_code certError, keyError;
        // fs::remove returns false without an error for a missing file, so "gone" covers both
        // removed and never made. This is reached after every outcome above, so the separate key
        // file does not stay behind a refused or failed run.
        const bool certGone = fs::remove(cert, certError) || !certError;
        const bool keyGone = fs::remove(key, keyError) || !keyError;
        if (!certGone || !keyGone) {
            QVLog(8, "Remove item errs: {} {}", certError.message(), keyError.message());
        }
    }
    // Runs on every call, also when stunnel.pem already existed.
    KEZDStunnel::prepareVarFolders(root);
}

// MARK: - KEZDOpenVPNDelegate

void TWKCtlOpenVPNCommands::openVPNUUIDGotLine(const std::string& uuid, const std::string& line) {
    QVLog(1, "openVPNUUID:{} gotLine:{}", uuid, line);
    push(kTWKCtlPushOpenVPNLine, Value{{kTWKCtlPushKeyUUID, uuid}, {kTWKCtlPushKeyLine, line}});
}

void TWKCtlOpenVPNCommands::openVPNStatusChangedForUUID(const std::string& uuid) {
    // The callback carries only the UUID, so the state is read back from the runner and may
    // already be newer than the change that caused the call. Without an integer "state" the push
    // carries 0.
    Value specs = openVPN().serverSpecsForUUID(uuid);
    int32_t state = 0;
    if (specs.is_object() && specs.contains("state") && specs["state"].is_number_integer()) {
        state = specs["state"].get<int32_t>();
    }
    push(kTWKCtlPushOpenVPNStatusUpdate,
         Value{{kTWKCtlPushKeyUUID, uuid}, {kTWKCtlPushKeyStatus, static_cast<uint32_t>(state)}});
    QVLog(1, "{}", KEZDStringForStatus(state));
}

void TWKCtlOpenVPNCommands::openVPNConnectedClientsChangedForUUID(const std::string& uuid) {
    QVLog(1, "openVPNConnectedClientsChangedForUUID:{}", uuid);
}

void TWKCtlOpenVPNCommands::openVPNTaskEndedForUUID(const std::string& uuid) {
    QVLog(1, "openVPNTaskEndedForUUID:{}", uuid);
}

void TWKCtlOpenVPNCommands::openVPNDroppedUnexpectedlyForUUIDTripKillSwitch(const std::string& uuid,
                                                                           bool tripKillSwitch) {
    QVLog(1, "openVPNDroppedUnexpectedlyForUUID:{} tripKillSwitch:{}", uuid, int(tripKillSwitch));
    // Pushed before the trip, which runs on this thread and sends a push of its own, so that the
    // drop is announced first.
    push(kTWKCtlPushOpenVPNDrop, Value{{kTWKCtlPushKeyUUID, uuid}});
    if (tripKillSwitch && config_.trip) config_.trip();
}

// MARK: - KEZDStunnelDelegate

void TWKCtlOpenVPNCommands::stunnelGotLine(KEZDStunnel&, const std::string& line) {
    QVLog(1, "stunnel got line: {}", line);
}

void TWKCtlOpenVPNCommands::stunnelOpened(KEZDStunnel& relay) {
    QVLog(1, "stunnel opened: {}", fmt::ptr(&relay));
    std::optional<std::string> conf;
    Completion completion;
    {
        std::lock_guard g(stunnelLock_);
        if (stunnel_.get() != &relay) {
            QVLog(4, "stunnel opened for a relay no longer held");
            return;
        }
        // Taking both out under the lock makes them single-use: a second open event finds nothing
        // pending and starts no second OpenVPN. The start and the completion then run with the
        // lock released.
        conf = std::exchange(stunnelConf_, std::nullopt);
        completion = std::exchange(stunnelCB_, nullptr);
    }
    if (!conf && !completion) {
        QVLog(4, "stunnel opened with nothing pending");
        return;
    }
    // Behind the relay OpenVPN is never armed for the kill switch.
    ErrorPtr error;
    std::optional<std::string> uuid = conf ? startInstance(*conf, false, &error) : std::nullopt;
    QVLog(1, "following stunnel open, started OpenVPN with UUID {}", uuid.value_or("(null)"));
    // A runner error is passed on as it is, unlike on the direct path, where it is wrapped; only a
    // missing one is filled in.
    if (!uuid && !error) error = noInstanceError(nullptr);
    if (completion) completion(error, uuid);
}

void TWKCtlOpenVPNCommands::stunnelClosed(KEZDStunnel& relay, const ErrorPtr&) {
    Completion completion;
    {
        std::lock_guard g(stunnelLock_);
        if (stunnel_.get() == &relay) {
            stunnelConf_.reset();
            // stunnelOpened empties this callback, so one still found here belongs to a connect
            // whose relay closed before it opened, and that connect gets the closed error. A relay
            // that closes later is only logged. The relay object itself stays held until the next
            // connect or stop.
            completion = std::exchange(stunnelCB_, nullptr);
        }
    }
    QVLog(8, "Stunnel closed unexpectedly.");
    if (completion) {
        completion(stunnelClosedError(), std::nullopt);
    } else {
        QVLog(1, "stunnel closed with nothing pending");
    }
}
