// The connection sequence: one run at a time through the flip lane, on "TWKCenter_q".
#include <atomic>
#include <tuple>
#include <utility>
#include <vector>

#include "core/TWKCenter.hpp"
#include "core/TWKCenterWait.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "crossproject_shared/TWKCtlContract.h"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/defaults.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVLog.hpp"

using platform::ErrorPtr;
using platform::Value;
namespace dispatch = platform::dispatch;
namespace dur = platform::dur;

// One run: what it applies and how it ends. The cancel mark is the run's own and never reset.
struct TWKCenter::Run {
    TWKNetworkStateDescriptionPtr state;
    TWKProxyServicePtr service;
    // True for the HTTP and SOCKS service types; it makes runSequence resynchronise with the
    // servers before it applies the proxy.
    bool sync = false;
    ErrorCallback cb;
    // Holds the latest failure: a later step that fails replaces what an earlier one left, and
    // completion treats a null here as success.
    ErrorPtr error;
    // Atomic because cancel() sets it from the caller's thread while planLoop reads it on the
    // run's thread. Nothing but planLoop looks at it, so a run of another type goes through its
    // steps and the cancel's follow-up undoes it afterwards.
    std::atomic<bool> cancelled{false};
};

// The wait for an OpenVPN instance's status, armed before connect-openvpn goes out: every status push
// from then on is recorded with its instance.
struct TWKCenter::PlanWait {
    struct Outcome {
        bool cancelled = false;
        std::optional<int32_t> status;  // none: timed out
    };

    // Keeps pushes for all instances, since a push can arrive before the connect reply has told
    // planLoop which uuid is its own. The signal goes out after the lock is released, so the woken
    // waiter does not block on it.
    void record(std::optional<std::string> uuid, int32_t status) {
        {
            std::lock_guard g(mutex);
            statuses.emplace_back(std::move(uuid), status);
        }
        semaphore.signal();
    }
    // The flag stays set, so a cancel that comes before waitFor is called still ends that wait on
    // its first pass.
    void cancel() {
        {
            std::lock_guard g(mutex);
            cancelled = true;
        }
        semaphore.signal();
    }
    // The first ending status recorded for `uuid`, waiting up to `seconds` for one.
    Outcome waitFor(const std::string& uuid, double seconds) {
        // The deadline is fixed once on the monotonic clock. Pushes for other instances wake the
        // loop, but they cannot extend the total wait, and a change of the wall clock has no
        // effect.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            {
                std::lock_guard g(mutex);
                // Cancellation is tested before the list, so it wins over a status that has
                // already been recorded.
                if (cancelled) return {true, std::nullopt};
                for (const auto& [u, status] : statuses) {
                    // A push without a uuid never matches, because an empty optional is not equal
                    // to a string.
                    if (u == uuid && endsWait(status)) return {false, status};
                }
            }
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            // One last look before giving up: a push or a cancel may have landed between the scan
            // above and the end of the wait. A signal left over from an entry already scanned just
            // causes another pass.
            if (left <= 0 || !semaphore.waitFor(left)) {
                std::lock_guard g(mutex);
                if (cancelled) return {true, std::nullopt};
                for (const auto& [u, status] : statuses) {
                    if (u == uuid && endsWait(status)) return {false, status};
                }
                return {};
            }
        }
    }
    // Starting and NotStarted keep the wait going, and so does a value outside 0 to 9: 12 or -1 is
    // recorded but passed over, and the wait goes on until a usable status, a cancel or the
    // deadline.
    static bool endsWait(int32_t status) { return status != KEZDStatusStarting && status != KEZDStatusNotStarted && status >= 0 && status <= 9; }

    std::mutex mutex;
    dispatch::Semaphore semaphore;
    std::vector<std::pair<std::optional<std::string>, int32_t>> statuses;
    bool cancelled = false;
};

namespace {

ErrorPtr centerError(int64_t code, std::optional<std::string> detail = std::nullopt) {
    return TWKErrors::errorWithCode(code, std::move(detail));
}


// The flip's "identical": the same object, or equal states that also store the same URL (a state whose
// server left the store resolves like direct but is not direct).
bool identicalStates(const TWKNetworkStateDescriptionPtr& a, const TWKNetworkStateDescriptionPtr& b) {
    // Also covers two null states, which makes a flip from nothing to nothing a no-op.
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    return a->isEqual(*b) && a->proxyURL() == b->proxyURL();
}

}  // namespace

// The wait is copied out under mutex_ and told after the lock is released. The shared pointer
// keeps it alive even if planLoop disarms it in between; with no wait armed, the push only updates
// the last status.
void TWKCenter::recordStatusPush(std::optional<std::string> uuid, int32_t status) {
    std::shared_ptr<PlanWait> wait;
    {
        std::lock_guard g(mutex_);
        lastStatusReceivedFromCtl_ = status;
        wait = planWait_;
    }
    if (wait) wait->record(std::move(uuid), status);
}

// Always defers to the main queue, so a refusal from flipWithCB reaches the caller after that
// method has let go of laneMutex_, not from inside it.
void TWKCenter::callOnMain(const ErrorCallback& cb, ErrorPtr error) {
    if (!cb) return;
    dispatch::mainQueue()->async([cb, error = std::move(error)] { cb(error); });
}

// plan-i counts from zero, while the log line in planLoop counts from one: the first of three
// plans is posted as 0 with num-plans 3 and logged as "1 of 3". Absent values leave their keys
// out, so observers must not expect them on each type.
void TWKCenter::postProgress(std::string type, std::optional<int64_t> planIndex, std::optional<uint64_t> numPlans) {
    platform::UserInfo info;
    info.set("type", std::move(type));
    if (planIndex) info.set("plan-i", *planIndex);
    if (numPlans) info.set("num-plans", *numPlans);
    notificationCenter().post(kTWKCenterProgressUpdateNotification, this, std::move(info));
}

// Sends the change notices without changing a value, so that observers read both keys again when a
// switch ends before any flip has begun.
void TWKCenter::announceStateAndActiveUnchanged() {
    willChange("state");
    willChange("activeSpec");
    didChange("activeSpec");
    didChange("state");
}

// flipWithCB needs this to leave the error state, as it accepts a flip in the ready state only.
// Both fields change under one lock, and the notices go out with mutex_ free so that observers can
// call the getters.
void TWKCenter::resetError() {
    willChange("state");
    willChange("errorCode");
    {
        std::lock_guard g(mutex_);
        state_ = TWKCenterStateReady;
        errorCode_ = 0;
    }
    didChange("errorCode");
    didChange("state");
}

// A null server means a direct connection. Otherwise the first of the sorted eligible services is
// used, and only when there is none is the user asked about HTTP.
void TWKCenter::switchToProxy(const TWKProxyServerPtr& server, ErrorCallback cb) {
    if (server == nullptr) {
        switchToProxyService(nullptr, std::move(cb));
        return;
    }
    std::vector<TWKProxyServicePtr> services = server->eligibleServicesSortedBestFirst();
    if (!services.empty()) {
        switchToProxyService(services.front(), std::move(cb));
        return;
    }
    // The index is the position in the button list passed to the presenter: 1 is "Use HTTP proxy",
    // anything else counts as cancel. Choosing 1 on a server without an HTTP service ends in
    // no_selected_proxy.
    auto answer = [this, server, cb](int64_t index) {
        if (index == 1) {
            if (TWKProxyServicePtr http = server->serviceForType(TWKServiceTypeHTTPProxy)) {
                switchToProxyService(http, cb);
                return;
            }
        }
        announceStateAndActiveUnchanged();
        if (cb) cb(centerError(index == 1 ? TWKErrorCode::no_selected_proxy : TWKErrorCode::clicked_cancel));
    };
    // With nobody to ask, the answer is taken as cancel, so the callback still gets
    // clicked_cancel.
    if (!env_.alertPresenter) {
        answer(0);
        return;
    }
    env_.alertPresenter("SOCKS unavailable", "This server doesn't support the SOCKS protocol yet. Use HTTP proxy instead?",
                        {"Cancel", "Use HTTP proxy"}, answer);
}

// The target travels through standbySpec: it must be set before flipWithCB, which takes no target
// of its own and compares standby with active.
void TWKCenter::switchToProxyService(const TWKProxyServicePtr& service, ErrorCallback cb) {
    setStandbySpec(TWKNetworkStateDescription::networkStateDescriptionForConnectionToProxyService(service));
    TWKProxyServerPtr server = service ? service->parent() : nullptr;
    QVLog(2, "Flipping to proxy service {}",
          QVLogSafe(server && server->hostname() ? *server->hostname() : std::string("(null)")));
    flipWithCB([this, cb = std::move(cb)](ErrorPtr error) {
        if (platform::isError(error, platform::kURLErrorDomain, platform::kURLErrorCancelled)) {
            QVLog(2, "Change proxy cancelled.");
        } else if (error) {
            QVLog(4, "Change proxy error {}", *error);
        } else {
            TWKNetworkStateDescriptionPtr active = activeSpec();
            QVLog(2, "Proxy changed to {}", active ? active->description() : std::string("(null)"));
        }
        if (cb) cb(std::move(error));
    });
}

// The lane is held from the first check until the run is queued, so two callers cannot both find
// the centre ready. A refusal or a no-op is reported through callOnMain, whereas an accepted flip
// reports from completion on the run's thread.
void TWKCenter::flipWithCB(ErrorCallback cb) {
    std::lock_guard lane(laneMutex_);
    // Between a cancel and its switch to direct, other flips are refused. runFollowUpLocked clears
    // this flag right before its own flip, which is how that one gets through.
    if (followUpPending_) {
        callOnMain(cb, centerError(TWKErrorCode::invalid_state));
        return;
    }
    // An earlier failure does not block a new attempt, but busy and not loaded do: both are left
    // as they are and refused below.
    if (state() == TWKCenterStateError) resetError();
    if (state() != TWKCenterStateReady) {
        callOnMain(cb, centerError(TWKErrorCode::invalid_state));
        return;
    }
    TWKNetworkStateDescriptionPtr active = activeSpec();
    TWKNetworkStateDescriptionPtr standby = standbySpec();
    if (identicalStates(active, standby)) {
        QVLog(1, "Tried to switch network config to something identical to the current one.  NOOP.");
        if (standby) setStandbySpec(nullptr);
        callOnMain(cb, nullptr);
        return;
    }
    dispatch::QueuePtr queue;
    {
        std::lock_guard g(mutex_);
        queue = centerDQ_;
    }
    if (queue == nullptr) {
        // Never loaded: nothing runs and nothing changes.
        callOnMain(cb, centerError(TWKErrorCode::no_dispatch_queue));
        return;
    }
    // Set before the run is queued, so that a flip arriving before the worker starts is already
    // turned away.
    setState(TWKCenterStateBusy);

    auto run = std::make_shared<Run>();
    run->state = standby;
    // A null standby or one without a proxy gives type 0, which runSequence treats as a direct
    // connection.
    run->service = standby ? standby->proxy() : nullptr;
    const uint32_t type = run->service ? run->service->serviceType() : 0;
    run->sync = type == TWKServiceTypeHTTPProxy || type == TWKServiceTypeSOCKS;
    run->cb = std::move(cb);
    // Published while the lane is still held. executeRun needs the lane to clear it, so even a run
    // that ends at once cannot be overtaken by this assignment.
    currentRun_ = run;
    queue->async([this, run] { executeRun(run); });
}

// The sequence runs without the lane, which leaves cancel() free to take it meanwhile. The lane is
// taken only for the bookkeeping at the end.
void TWKCenter::executeRun(const std::shared_ptr<Run>& run) {
    runSequence(run);
    std::lock_guard lane(laneMutex_);
    // The run's callback may have started the next flip already, because completion sets the ready
    // state before calling it. In that case currentRun_ is the newer run and must stay.
    if (currentRun_ == run) currentRun_ = nullptr;
    // Set when the cancel's disconnect was answered while this run was still going. It is handled
    // after currentRun_ is cleared, since the follow-up installs a run of its own there.
    if (followUpQueued_) {
        followUpQueued_ = false;
        runFollowUpLocked();
    }
    laneIdle_.notify_all();
}

// Works in two stages: a server sync under way is cancelled first, without the lane, then the run
// is marked and a disconnect is sent whose reply leads to a direct connection.
void TWKCenter::cancel() {
    QVPQClientReqPtr request;
    {
        std::lock_guard g(mutex_);
        request = syncRequest_;
    }
    if (request) request->cancel();

    std::lock_guard lane(laneMutex_);
    std::shared_ptr<Run> run = currentRun_;
    // A load is busy too but has no run, so it is left alone here. A second cancel during a
    // pending follow-up is also ignored, which keeps it to one disconnect and one follow-up.
    if (state() != TWKCenterStateBusy || run == nullptr || followUpPending_) return;
    // Must come before planWait_ is read. planLoop arms its wait and then checks this mark, so
    // whichever thread goes first, one of them cancels the wait; with the order reversed, a wait
    // armed in between would run its full time.
    run->cancelled = true;
    std::shared_ptr<PlanWait> wait;
    {
        std::lock_guard g(mutex_);
        wait = planWait_;
    }
    if (wait) wait->cancel();
    // Raised before the command goes out, because the reply handler ends in runFollowUpLocked,
    // which lowers it again.
    followUpPending_ = true;
    ctlDisconnectOpenVPNWithCB([this, run](ErrorPtr error) {
        if (error) {
            QVLog(4, "Following cancel, control disconnected with error: {}", *error);
        } else {
            QVLog(2, "Following cancel, control disconnected OpenVPN successfully.");
        }
        std::lock_guard lane(laneMutex_);
        // While the run is still current, the follow-up is left to executeRun, so that two runs
        // never overlap. Otherwise the run has ended, nothing else could start in the meantime,
        // and the follow-up begins here.
        if (currentRun_ == run) {
            followUpQueued_ = true;
        } else {
            runFollowUpLocked();
        }
        laneIdle_.notify_all();
    });
}

// Called with laneMutex_ held, and flipWithCB locks it again on the same thread, so that mutex has
// to be recursive.
void TWKCenter::runFollowUpLocked() {
    followUpPending_ = false;
    // The cancelled run may have ended in the error state or as a success; either way the flip
    // below needs ready.
    setState(TWKCenterStateReady);
    // An empty description rather than null: a failed run leaves the active spec null, and a null
    // standby would then count as identical and turn this flip into a no-op.
    setStandbySpec(std::make_shared<TWKNetworkStateDescription>());
    flipWithCB([](ErrorPtr error) {
        if (error) {
            QVLog(4, "Following cancel, set to direct connection with error: {}", *error);
        } else {
            QVLog(2, "Following cancel, set to direct connection successfully.");
        }
    });
}

// Runs on the centre's queue and blocks it step by step, each wait limited to stepWait. The order
// is release, resync, apply, DNS, IPv6, completion. A failed step usually just stores its error
// and lets the later ones run; the error state set by planLoop skips DNS and IPv6.
void TWKCenter::runSequence(const std::shared_ptr<Run>& run) {
    const double stepWait = platform::seconds(dur::TWKCenterStepWait);
    postProgress("prepare-disconnect");
    const uint32_t type = run->service ? run->service->serviceType() : 0;

    // Release the old connection.
    bool released = true;
    {
        // An error reply to the disconnect is only logged. What stops the connection from being
        // applied is getting no reply in time.
        auto logged = [](ErrorPtr error) {
            if (error) QVLog(4, "Failed to ctlDisconnectAllWithCB: . [0] Continuing anyway. Error {}", *error);
        };
        if (type != TWKServiceTypeOpenVPN) {
            released = ctlDisconnectAllWithCB(logged, stepWait);
        } else {
            // The sibling is asked first, so the wait spans its answer and the disconnect.
            auto wait = TWKCenterWait<bool>::make();
            auto disconnect = [this, wait, logged] {
                // Sent without a time limit of its own, as the outer wait already limits it. The
                // put follows an error too, so a failed disconnect does not look like a timeout.
                ctlDisconnectAllWithCB([wait, logged](ErrorPtr error) {
                    logged(std::move(error));
                    wait->put(true);
                });
            };
            auto afterSibling = [disconnect](ErrorPtr error, std::optional<Value> reply) {
                if (error) QVLog(8, "_obtainVPNFromKezCB: returned error, but continuing anyway. Error: {}", *error);
                // The directive is read for the log alone; whatever the sibling answers, the
                // disconnect goes ahead.
                std::optional<std::string> directive = reply ? platform::json::asString(*reply, "directive") : std::nullopt;
                QVLog(1, "{}", QVLogSafe(directive.value_or("(null)")));
                disconnect();
            };
            if (env_.sibling && env_.sibling->counterpartStatus() == 1) {
                env_.sibling->heyKezTarnwickNeedsTheVPN(afterSibling);
            } else {
                // Without a sibling to ask, a substitute reply takes the same path, so there is
                // one route to the disconnect.
                dispatch::mainQueue()->async([afterSibling] {
                    Value reply = Value::object();
                    reply["directive"] = "nobody home";
                    afterSibling(nullptr, reply);
                });
            }
            released = wait->wait(stepWait).has_value();
        }
        if (!released) run->error = centerError(TWKErrorCode::timeout, "Timeout in flashState:sync:withCB:");
    }

    if (released) {
        // Resynchronise.
        if (run->sync) {
            QVLog(2, "Synchronizing with servers for proxy access.");
            auto wait = TWKCenterWait<bool>::make();
            // The delayed block can outlive this run when the wait below times out, and so outlive
            // the centre. The token tells it whether `this` may still be used; the wait object is
            // shared and needs no such check.
            std::weak_ptr<bool> alive = alive_;
            dispatch::mainQueue()->after(platform::seconds(dur::TWKCenterResyncDelay), [this, wait, alive] {
                if (alive.expired()) return;
                QVPQClientReqPtr request = client().resyncWithCB([this, wait, alive](ErrorPtr error) {
                    if (platform::isError(error, platform::kURLErrorDomain, platform::kURLErrorCancelled)) {
                        QVLog(2, "Server sync was cancelled.");
                    } else if (error) {
                        QVLog(8, "Server sync got error: {}", *error);
                    } else {
                        QVLog(2, "Server sync completed successfully.");
                    }
                    if (!alive.expired()) {
                        std::lock_guard g(mutex_);
                        syncRequest_ = nullptr;
                    }
                    // Released on success, error and cancellation alike: the sync is a best effort
                    // and its result never fails the run.
                    wait->put(true);
                });
                std::lock_guard g(mutex_);
                syncRequest_ = request;
            });
            if (!wait->wait(stepWait)) QVLog(8, "Timed out trying to sync proxy access.");
            std::lock_guard g(mutex_);
            // Dropped after a timeout as well, so that a later cancel() does not reach for a
            // request this run has stopped waiting for.
            syncRequest_ = nullptr;
        } else {
            QVLog(1, "Server sync not necessary for this connection. Skipping.");
        }

        // Apply the connection.
        if (type == 0) {
            auto wait = TWKCenterWait<bool>::make();
            // Taken on the run's own thread, because the reply below may be delivered on another
            // queue. This thread stays blocked while the settle delay runs on the same queue,
            // which works because that queue is concurrent; on a serial one the wait would time
            // out.
            dispatch::QueuePtr queue = dispatch::currentQueue();
            ctlDisconnectAllWithCB([wait, queue](ErrorPtr error) {
                if (error) {
                    QVLog(1, "Disconnect all proxies returned error: {}", *error);
                } else {
                    QVLog(1, "Disconnected all proxies");
                }
                queue->after(platform::seconds(dur::TWKCenterDirectSettle), [wait] { wait->put(true); });
            });
            if (!wait->wait(stepWait)) run->error = centerError(TWKErrorCode::ctl_proxy_timed_out, "no proxy - disconnect");
        } else if (type == TWKServiceTypeHTTPProxy || type == TWKServiceTypeSOCKS) {
            TWKProxyServerPtr server = run->service->parent();
            // Has to precede the reading of the configuration below, so that the dictionary is
            // built after the ports are updated.
            if (server && server->proxyType() == TWKProxyTypeTarnwick) server->updateTarnwickPorts();
            auto* proxy = dynamic_cast<TWKProxyServiceProxy*>(run->service.get());
            // A service that is not a TWKProxyServiceProxy yields an empty configuration, which is
            // still sent.
            Value config = proxy != nullptr ? proxy->confDictNative() : Value::object();
            // Written on this thread when the reply comes in time; a late reply writes into a box nobody reads.
            auto result = std::make_shared<ErrorPtr>();
            if (!ctlSetProxyConfig(config, std::nullopt, [result](ErrorPtr error) { *result = std::move(error); },
                                   stepWait)) {
                run->error = centerError(TWKErrorCode::ctl_proxy_timed_out,
                                         type == TWKServiceTypeHTTPProxy ? "HTTP" : "SOCKS");
            } else {
                run->error = *result;
            }
        } else if (type == TWKServiceTypeOpenVPN) {
            // The return value is not needed: on failure planLoop has already set run->error and
            // the error state, which is tested below.
            planLoop(run);
        } else {
            run->error = centerError(TWKErrorCode::unimplemented);
        }
    }

    if (state() == TWKCenterStateError) {
        // Makes sure that completion takes its failure path, since it decides by the error and not
        // by the state.
        if (!run->error) run->error = centerError(TWKErrorCode::unspecified);
        completion(run);
        postProgress("finish");
        return;
    }

    // DNS.
    {
        std::optional<std::vector<std::string>> servers;
        // A run without servers of its own restores the saved DNS settings, so the servers of an
        // earlier connection do not stay behind.
        if (run->state) servers = run->state->DNSServers();
        bool answered = false;
        if (servers && !servers->empty()) {
            Value settings = Value::object();
            settings[std::string(kTWKDNSSettingsServers)] = *servers;
            answered = ctlSetDNS(
                settings,
                [](ErrorPtr error) {
                    if (error) QVLog(1, "ctlSetDNS: returned err {}", *error);
                },
                stepWait);
        } else {
            answered = ctlRestoreDNSWithCB(
                [](ErrorPtr error) {
                    // Having no saved DNS state is the normal case when none was ever set, so it
                    // is not logged.
                    if (error && !platform::isError(error, kTWKErrorDomain,
                                                    TWKErrorCode::tried_to_restore_dns_when_no_saved_state_existed)) {
                        QVLog(8, "Unable to restore DNS: {}", *error);
                    }
                },
                stepWait);
        }
        // Only a missing answer fails the run, and it does so even if the connection itself was
        // applied; an error in the answer is merely logged.
        if (!answered) run->error = centerError(TWKErrorCode::ctl_proxy_timed_out, "timed out waiting for DNS");
    }

    // IPv6.
    if (defaults().integerForKey(kTWKPrefsIPv6Management) != 0) {
        const bool answered = ctlSetIPv6Mode(
            run->state ? run->state->IPv6Mode() : 0, run->state ? run->state->IPv6Address() : std::nullopt,
            run->state ? run->state->IPv6Gateway() : std::nullopt,
            [](ErrorPtr error) {
                if (error) QVLog(8, "ctlSetIPv6Mode err {}", *error);
            },
            stepWait);
        if (!answered) run->error = centerError(TWKErrorCode::ctl_proxy_timed_out, "timed out waiting for IPv6");
    }

    completion(run);
    postProgress("finish");
}

// Tries the plans in order until one is running. Having no plans, a service of another class, a
// cancel and the failure of every plan all end the same way, in the block after the loop.
bool TWKCenter::planLoop(const std::shared_ptr<Run>& run) {
    auto service = std::dynamic_pointer_cast<TWKProxyServiceOpenVPN>(run->service);
    const uint64_t n = service ? service->numberOfConnectionPlans() : 0;
    const double stepWait = platform::seconds(dur::TWKCenterStepWait);
    bool success = false;

    // Clears the slot only if it still holds this plan's wait, so another wait is never removed by
    // mistake.
    auto disarm = [this](const std::shared_ptr<PlanWait>& wait) {
        std::lock_guard g(mutex_);
        if (planWait_ == wait) planWait_ = nullptr;
    };

    for (uint64_t i = 0; i < n; ++i) {
        const auto index = static_cast<int64_t>(i);
        if (run->cancelled) {
            QVLog(2, "OpenVPN connection cancelled.");
            break;
        }
        if (i > 0) dispatch::sleepFor(platform::seconds(dur::TWKCenterPlanPause));
        QVLog(1, "Trying plan {} of {}", i + 1, n);
        postProgress("start-connect", index, n);

        std::optional<std::string> stunnelHost;
        int64_t stunnelPort = -1;
        ErrorPtr configError;
        std::optional<std::string> conf = service->generateNativeConfStringForPlan(i, &stunnelHost, &stunnelPort, &configError);
        // Also wipes the error of the plan before. If plan 0 was dropped and plan 1 comes up, this
        // line has reset the error to null, and completion counts the run as a success.
        run->error = configError;

        int32_t status = 0;
        std::optional<std::string> uuid;
        std::shared_ptr<PlanWait> wait;
        if (conf && !run->error) {
            wait = std::make_shared<PlanWait>();
            bool armed = false;
            {
                std::lock_guard g(mutex_);
                if (planWait_ == nullptr) {
                    planWait_ = wait;
                    armed = true;
                }
            }
            if (!armed) {
                QVLog(8, "Tried to cycle our connection plan when semaphore was not null");
                postProgress("plan-fail", index);
                continue;
            }
            // Catches a cancel that set its mark before the wait was published and therefore found
            // nothing to cancel.
            if (run->cancelled) wait->cancel();

            using Reply = std::tuple<ErrorPtr, int32_t, std::optional<std::string>>;
            // Shared with the callback, so a reply that arrives after the timeout still has
            // somewhere to write.
            auto reply = std::make_shared<Reply>();
            if (!ctlConnectOpenVPNWithConfString(
                    conf, 15.0, stunnelHost, stunnelPort, defaults().boolForKey(kTWKPrefsKillSwitch),
                    [reply](ErrorPtr error, int32_t state, std::optional<std::string> id) {
                        *reply = {std::move(error), state, std::move(id)};
                    },
                    platform::seconds(dur::TWKCenterConnectWait))) {
                // No reply does not mean no connection: the tunnel may still come up, so
                // everything is disconnected before the next plan is tried.
                run->error = centerError(TWKErrorCode::ctl_openvpn_timed_out);
                QVLog(8, "Unexpectedly, we needed to apply a timeout override. Trouble likely ahead.");
                const bool disconnected = ctlDisconnectAllWithCB(
                    [](ErrorPtr error) {
                        if (error) QVLog(4, "Failed to ctlDisconnectAllWithCB: . [1] Continuing anyway. Error {}", *error);
                    },
                    stepWait);
                if (!disconnected) {
                    QVLog(8,
                          "Following a failed VPN conn attempt, we timed out when trying to disconnect. Trouble likely "
                          "ahead.");
                }
            } else {
                run->error = std::get<0>(*reply);
                status = run->error ? 0 : std::get<1>(*reply);
                uuid = std::get<2>(*reply);
                // A reply without an error is not enough; any status but these three counts as a
                // dropped connection. An error from the reply itself is kept.
                if (status != KEZDStatusRunning && status != KEZDStatusStarting && status != KEZDStatusRunningWithIssues) {
                    QVLog(1, "We've been called back, but with a status of {}", status);
                    if (!run->error) run->error = centerError(TWKErrorCode::ctl_openvpn_dropped);
                }
            }
        } else if (!conf && !run->error) {
            run->error = centerError(TWKErrorCode::unspecified);
        }

        // Without a uuid no later push could be matched to this instance, so waiting would be
        // pointless. The check also guarantees that the uuid dereferenced below exists.
        if (!run->error && status == KEZDStatusStarting && !uuid) {
            run->error = centerError(TWKErrorCode::ctl_openvpn_dropped);
        }
        if (run->error) {
            if (wait) disarm(wait);
            QVLog(4, "In plan, callback returned error {}", *run->error);
            postProgress("plan-fail", index);
            continue;
        }
        if (status == KEZDStatusRunning || status == KEZDStatusRunningWithIssues) {
            disarm(wait);
            postProgress("plan-succeed", index);
            success = true;
            break;
        }

        // Starting: the instance's status decides.
        PlanWait::Outcome outcome = wait->waitFor(*uuid, platform::seconds(dur::TWKCenterPlanStatusWait));
        disarm(wait);
        bool stop = false;
        if (outcome.cancelled) {
            // Counts as a failed plan here; the test at the top of the next pass then ends the
            // loop.
            status = KEZDStatusClosed;
        } else if (!outcome.status) {
            QVLog(8, "Unexpected timeout while waiting for response from ctl.");
            status = KEZDStatusTimedOut;
            stop = true;
        } else {
            status = *outcome.status;
            std::lock_guard g(mutex_);
            // The status has been used, so it is cleared and cannot be taken for a newer one.
            lastStatusReceivedFromCtl_ = 0;
        }
        if (status == KEZDStatusRunning || status == KEZDStatusRunningWithIssues) {
            postProgress("plan-succeed", index);
            success = true;
            break;
        }
        postProgress("plan-fail", index);
        if (stop) {
            // The instance may still be trying; it must not come up behind the next plan or the error.
            const uint32_t flags = stunnelHost ? (KEZDStopFlagsKnown | KEZDStopFlagsStunnel) : KEZDStopFlagsKnown;
            auto result = std::make_shared<ErrorPtr>();
            if (!ctlOpenVPNStopFlags(flags, [result](ErrorPtr error, uint64_t) { *result = std::move(error); }, stepWait)) {
                QVLog(8, "ERROR: Timed out stopping OpenVPN after a failed plan.");
            } else if (*result) {
                QVLog(4, "Failed to stop OpenVPN after a failed plan. Error {}", **result);
            }
        }
    }

    if (!success) {
        willChange("standbySpec");
        willChange("state");
        {
            // State and standby change together under the lock, with notices on both sides. The
            // error set afterwards replaces the last plan's own, which by then appears only in the
            // log.
            std::lock_guard g(mutex_);
            standbySpec_ = nullptr;
            state_ = TWKCenterStateError;
        }
        run->error = centerError(TWKErrorCode::openvpn_connection_failed);
        didChange("state");
        didChange("standbySpec");
    }
    return success;
}

// Ends each run: counters first, then the fields, then the notices, and the callback last, so that
// it sees the final state and can start another flip. It is called directly on the run's thread.
void TWKCenter::completion(const std::shared_ptr<Run>& run) {
    const ErrorPtr error = run->error;
    platform::Defaults& d = defaults();
    // Both counts in one write of the defaults file.
    auto bump = [&d](const char* total, const char* sinceLastAsk) {
        d.setObjects({{total, Value(d.integerForKey(total) + 1)},
                      {sinceLastAsk, Value(d.integerForKey(sinceLastAsk) + 1)}});
    };
    if (error) {
        QVLog(4, "Flash proxies was unsuccessful. Error: {}", *error);
        bump(kTWKStateNumFailedConnections, kTWKStateNumFailedConnectionsSinceLastAsk);
    } else {
        // Only a connection through a service counts as a success. Going direct leaves the
        // counters alone and posts the review notification after a delay instead.
        if (run->service) {
            bump(kTWKStateNumSuccessfulConnections, kTWKStateNumSuccessfulConnectionsSinceLastAsk);
        } else {
            std::weak_ptr<bool> alive = alive_;
            dispatch::mainQueue()->after(platform::seconds(dur::TWKCenterReviewDelay), [this, alive] {
                if (!alive.expired()) notificationCenter().post(kTWKShouldConsiderAskingForReviewNotification, this);
            });
        }
        QVLog(2, "Flash proxies returned successfully.");
    }

    // The code is announced when there is an error to store or an old one to clear; a success that
    // follows another success leaves it out.
    const bool announceErrorCode = error != nullptr || errorCode() != 0;
    willChange("activeSpec");
    willChange("standbySpec");
    willChange("state");
    if (announceErrorCode) willChange("errorCode");
    {
        std::lock_guard g(mutex_);
        state_ = error ? TWKCenterStateError : TWKCenterStateReady;
        // After a failure no spec is active, so repeating the same target is not taken for a no-op
        // and really runs.
        activeSpec_ = error ? nullptr : run->state;
        standbySpec_ = nullptr;
        // Each failed run stores this same code; the specific error goes to the log and to the
        // callback.
        if (announceErrorCode) errorCode_ = error ? static_cast<int32_t>(TWKErrorCode::openvpn_connection_failed) : 0;
    }
    if (announceErrorCode) didChange("errorCode");
    didChange("state");
    didChange("activeSpec");
    didChange("standbySpec");
    if (run->cb) run->cb(error);
}
