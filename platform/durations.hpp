#pragma once

#include <string_view>

namespace platform {

// A wait, delay, time-out or interval of the system, by name. Every such value lives in the
// table below; code reads it through seconds() so tests can scale time down.
struct NamedDuration {
    std::string_view name;
    double seconds;
};

namespace dur {
// Event log
inline constexpr NamedDuration QVEventLogPoolDelay{"QVEventLogPoolDelay", 0.05};
inline constexpr NamedDuration QVEventLogFileLockWait{"QVEventLogFileLockWait", 5.0};
// Public-IP checks
inline constexpr NamedDuration QVExternalIPCheckerRequestTimeout{"QVExternalIPCheckerRequestTimeout", 5.0};
inline constexpr NamedDuration QVExternalIPCheckerResourceTimeout{"QVExternalIPCheckerResourceTimeout", 8.0};
inline constexpr NamedDuration KEZReachabilityRetryPause1{"KEZReachabilityRetryPause1", 1.5};
inline constexpr NamedDuration KEZReachabilityRetryPause2{"KEZReachabilityRetryPause2", 2.5};
// Public-IP re-checks of the reachability watcher (each jittered by up to a quarter, at most 60 s)
inline constexpr NamedDuration KEZReachabilityFirstRecheck{"KEZReachabilityFirstRecheck", 0.5};
inline constexpr NamedDuration KEZReachabilityRecheckAfterChange{"KEZReachabilityRecheckAfterChange", 2.0};
inline constexpr NamedDuration KEZReachabilityRecheckInterval{"KEZReachabilityRecheckInterval", 600.0};
// Public-IP pane: the first check after loading, the wait before a requested check, and the re-check
// after the connection's state changed.
inline constexpr NamedDuration TWKInfoVCFirstCheckDelay{"TWKInfoVCFirstCheckDelay", 0.5};
inline constexpr NamedDuration TWKInfoVCTestDelay{"TWKInfoVCTestDelay", 0.1};
inline constexpr NamedDuration TWKInfoVCRecheckDelay{"TWKInfoVCRecheckDelay", 1.0};
// Kill-switch pane: the wait before the reset is sent, and how long the warning pulses.
inline constexpr NamedDuration TWKKillSwitchVCResetDelay{"TWKKillSwitchVCResetDelay", 0.25};
inline constexpr NamedDuration TWKKillSwitchPulseLength{"TWKKillSwitchPulseLength", 10.0};
// Waiting for a child process to end
inline constexpr NamedDuration QVNSTaskAdditionsTermWait{"QVNSTaskAdditionsTermWait", 2.0};
inline constexpr NamedDuration QVNSTaskAdditionsKillWait{"QVNSTaskAdditionsKillWait", 2.0};
inline constexpr NamedDuration QVNSTaskAdditionsExitSettle{"QVNSTaskAdditionsExitSettle", 0.1};
// Helper connection
inline constexpr NamedDuration XPCAcceptPauseOnFdLimit{"XPCAcceptPauseOnFdLimit", 0.1};
// An accepted peer that holds an incomplete frame this long is closed.
inline constexpr NamedDuration TWKCtlPartialFrameTimeout{"TWKCtlPartialFrameTimeout", 10.0};
// The window of the helper's rate-limited refusal lines.
inline constexpr NamedDuration TWKCtlRefusalLogWindow{"TWKCtlRefusalLogWindow", 60.0};
// Start-up: how long leftover processes get after SIGTERM before SIGKILL.
inline constexpr NamedDuration TWKCtlLeftoverTermWait{"TWKCtlLeftoverTermWait", 1.0};
// Helper log upkeep
inline constexpr NamedDuration TWKCtlLogUpkeepInterval{"TWKCtlLogUpkeepInterval", 1200.0};
// Network preferences lock
inline constexpr NamedDuration SCPreferencesLockWait{"SCPreferencesLockWait", 10.0};
inline constexpr NamedDuration SCPreferencesLockRetry{"SCPreferencesLockRetry", 0.05};
// Helper's patient lock on the network preferences
inline constexpr NamedDuration TWKCtlNetworkPrefsLockWindow{"TWKCtlNetworkPrefsLockWindow", 3.25};
inline constexpr NamedDuration TWKCtlNetworkPrefsLockRetry{"TWKCtlNetworkPrefsLockRetry", 0.5};
inline constexpr NamedDuration TWKCtlNetworkPrefsReplacePause{"TWKCtlNetworkPrefsReplacePause", 0.1};
// OpenVPN runner
inline constexpr NamedDuration KEZDOpenVPNKillSwitchArming{"KEZDOpenVPNKillSwitchArming", 10.0};
inline constexpr NamedDuration KEZDOpenVPNInstanceTimeoutWait{"KEZDOpenVPNInstanceTimeoutWait", 1.0};
inline constexpr NamedDuration KEZDOpenVPNClientListWait{"KEZDOpenVPNClientListWait", 1.5};
// Helper commands
inline constexpr NamedDuration TWKCtlHelperSideBroadcastStep{"TWKCtlHelperSideBroadcastStep", 1.0};
inline constexpr NamedDuration TWKCtlHelperSideConnectWait{"TWKCtlHelperSideConnectWait", 15.0};
inline constexpr NamedDuration TWKCtlHelperSideOpensslWait{"TWKCtlHelperSideOpensslWait", 20.0};
// stunnel relay
inline constexpr NamedDuration KEZDStunnelStartTimeout{"KEZDStunnelStartTimeout", 8.0};
inline constexpr NamedDuration KEZDStunnelStopWait{"KEZDStunnelStopWait", 10.0};
// REST clients of the framework
inline constexpr NamedDuration QVPQClientRequestTimeout{"QVPQClientRequestTimeout", 12.0};
inline constexpr NamedDuration QVPQClientRetryDelay{"QVPQClientRetryDelay", 2.3};
// One attempt of a REST request, from start to the last byte, however steadily bytes arrive.
inline constexpr NamedDuration QVPQClientRequestTotal{"QVPQClientRequestTotal", 120.0};
inline constexpr NamedDuration QVServerRequestTimeout{"QVServerRequestTimeout", 20.0};
inline constexpr NamedDuration QVServerRetryDelay{"QVServerRetryDelay", 0.25};
inline constexpr NamedDuration QVServerFailureWindow{"QVServerFailureWindow", 60.0};
inline constexpr NamedDuration QVServerRecentFailureWindow{"QVServerRecentFailureWindow", 10.0};
// Session bus: the first reconnection attempt after a lost connection, doubling up to the second
inline constexpr NamedDuration SessionBusReconnectFirst{"SessionBusReconnectFirst", 1.0};
inline constexpr NamedDuration SessionBusReconnectMax{"SessionBusReconnectMax", 60.0};
// Interface: one animation frame
inline constexpr NamedDuration UIFrameInterval{"UIFrameInterval", 1.0 / 60.0};
// Interface: the switch control's animation tick
inline constexpr NamedDuration QVSwitchControlTick{"QVSwitchControlTick", 1.0 / 60};
// Interface: an animated window resize
inline constexpr NamedDuration QVAppKitAdditionsWindowResize{"QVAppKitAdditionsWindowResize", 0.2};
// Interface: a state change of the console's status glyph
inline constexpr NamedDuration TWKMultiStatusLayoutAnimation{"TWKMultiStatusLayoutAnimation", 0.8};
// Linux network settings applier
inline constexpr NamedDuration LinuxApplierProgramTimeout{"LinuxApplierProgramTimeout", 10.0};
inline constexpr NamedDuration LinuxApplierKillSwitchCheck{"LinuxApplierKillSwitchCheck", 2.0};
// Certificate requests to the maker's service
inline constexpr NamedDuration TWKPKICsrWait{"TWKPKICsrWait", 65.0};
inline constexpr NamedDuration TWKProxyServicePKIKezCsrWait{"TWKProxyServicePKIKezCsrWait", 65.0};
// Network reachability target
inline constexpr NamedDuration ReachabilityTargetCoalesce{"ReachabilityTargetCoalesce", 0.1};
// Message-port IPC of the framework
inline constexpr NamedDuration QVIPCSendTimeout{"QVIPCSendTimeout", 10.0};
inline constexpr NamedDuration QVIPCReceiveTimeout{"QVIPCReceiveTimeout", 10.0};
// Connection engine: helper link, load and connection sequence
inline constexpr NamedDuration TWKCenterVersionWait{"TWKCenterVersionWait", 15.0};
inline constexpr NamedDuration TWKCenterReconnectPause{"TWKCenterReconnectPause", 0.5};
inline constexpr NamedDuration TWKCenterMasterInstallDelay{"TWKCenterMasterInstallDelay", 0.2};
inline constexpr NamedDuration TWKCenterStepWait{"TWKCenterStepWait", 15.0};
inline constexpr NamedDuration TWKCenterResyncDelay{"TWKCenterResyncDelay", 0.75};
inline constexpr NamedDuration TWKCenterDirectSettle{"TWKCenterDirectSettle", 0.6};
inline constexpr NamedDuration TWKCenterPlanPause{"TWKCenterPlanPause", 0.5};
inline constexpr NamedDuration TWKCenterConnectWait{"TWKCenterConnectWait", 17.0};
inline constexpr NamedDuration TWKCenterPlanStatusWait{"TWKCenterPlanStatusWait", 50.0};
inline constexpr NamedDuration TWKCenterReviewDelay{"TWKCenterReviewDelay", 1.5};
// Sibling application hand-over
inline constexpr NamedDuration TWKKezCommReplyWait{"TWKKezCommReplyWait", 2.0};
inline constexpr NamedDuration TWKKezCommHoldWait{"TWKKezCommHoldWait", 11.0};
inline constexpr NamedDuration TWKKezCommDoneNoticeDelay{"TWKKezCommDoneNoticeDelay", 4.0};
// Application launch, helper awakening and quit
inline constexpr NamedDuration TWKAppLogRotateFirst{"TWKAppLogRotateFirst", 18.0};
inline constexpr NamedDuration TWKAppLogRotateInterval{"TWKAppLogRotateInterval", 1200.0};
inline constexpr NamedDuration TWKAppLocatorUpdateTimeout{"TWKAppLocatorUpdateTimeout", 10.0};
inline constexpr NamedDuration TWKAppAwakenRetryDelay{"TWKAppAwakenRetryDelay", 0.65};
inline constexpr NamedDuration TWKAppAwakenBound{"TWKAppAwakenBound", 60.0};
inline constexpr NamedDuration TWKAppKillSwitchOffWait{"TWKAppKillSwitchOffWait", 15.0};
inline constexpr NamedDuration TWKAppRestoreDelay{"TWKAppRestoreDelay", 0.25};
inline constexpr NamedDuration TWKAppOnboardingWelcomeDelay{"TWKAppOnboardingWelcomeDelay", 1.5};
inline constexpr NamedDuration TWKAppQuitBound{"TWKAppQuitBound", 30.0};
// One step of the tray item's blink when the kill switch trips.
inline constexpr NamedDuration TWKAppKillSwitchBlinkStep{"TWKAppKillSwitchBlinkStep", 0.3};
inline constexpr NamedDuration TWKAppSecondInstanceWait{"TWKAppSecondInstanceWait", 5.0};
// The launch's OpenGL check in a child process: past this the child is stopped and the answer is no.
inline constexpr NamedDuration TWKAppGLProbeLimit{"TWKAppGLProbeLimit", 10.0};
// A second launch's pause between attempts to reach the first while it starts listening.
inline constexpr NamedDuration TWKAppSecondInstanceRetryPause{"TWKAppSecondInstanceRetryPause", 0.05};
// Preferences window: the pause after typing before a place search, the sound preview's steps and
// the account refresh after a sibling-account link.
inline constexpr NamedDuration TWKLocationAutocompleteDelay{"TWKLocationAutocompleteDelay", 0.5};
// Server manager: the map's move to a new region.
inline constexpr NamedDuration TWKMapRegionAnimation{"TWKMapRegionAnimation", 0.25};
inline constexpr NamedDuration TWKPrefsSoundPreviewStart{"TWKPrefsSoundPreviewStart", 0.1};
inline constexpr NamedDuration TWKPrefsSoundPreviewGap{"TWKPrefsSoundPreviewGap", 0.5};
inline constexpr NamedDuration TWKPrefsKezRefreshDelay{"TWKPrefsKezRefreshDelay", 0.25};
// The uninstaller's wait for the application it replaces to end.
inline constexpr NamedDuration TWKUninstallerQuitWait{"TWKUninstallerQuitWait", 120.0};
// Onboarding window: the steps after a sign-up or look-up answer, and the end of the opening animation.
inline constexpr NamedDuration TWKOnboardingMessageDelay{"TWKOnboardingMessageDelay", 1.0};
inline constexpr NamedDuration TWKOnboardingGlyphResetDelay{"TWKOnboardingGlyphResetDelay", 2.0};
inline constexpr NamedDuration TWKOnboardingFormReenableDelay{"TWKOnboardingFormReenableDelay", 2.5};
inline constexpr NamedDuration TWKOnboardingLookupReenableDelay{"TWKOnboardingLookupReenableDelay", 1.5};
inline constexpr NamedDuration TWKOnboardingOpeningEndStep{"TWKOnboardingOpeningEndStep", 1.74};
// Consoles: the wait before the busy indicator shows, the view-mode and globe-shift animations, and the
// pause before a demonstration starts its test.
inline constexpr NamedDuration TWKConsoleBusyDelay{"TWKConsoleBusyDelay", 3.5};
inline constexpr NamedDuration TWKConsoleViewModeAnimation{"TWKConsoleViewModeAnimation", 0.45};
inline constexpr NamedDuration TWKConsoleGlobeShiftAnimation{"TWKConsoleGlobeShiftAnimation", 0.22};
inline constexpr NamedDuration TWKConsoleDemoStartDelay{"TWKConsoleDemoStartDelay", 0.5};
// Tour: the bubble's fade-in after it is placed.
inline constexpr NamedDuration TWKTourFadeIn{"TWKTourFadeIn", 0.2};
// OpenVPN connection test: the pause after the attempt before going back to direct.
inline constexpr NamedDuration TWKOpenVPNTestDisconnectDelay{"TWKOpenVPNTestDisconnectDelay", 0.5};
// Administration panel: how long the log load generator waits for its tasks.
inline constexpr NamedDuration TWKAdminDDoSWait{"TWKAdminDDoSWait", 10.0};
// Ping pane: a test's length, the finish step after the stop, the spread of the pingers' starts, and each
// pinger's period and time-out.
inline constexpr NamedDuration TWKPingVCTestLength{"TWKPingVCTestLength", 5.0};
inline constexpr NamedDuration TWKPingVCFinishDelay{"TWKPingVCFinishDelay", 1.2};
inline constexpr NamedDuration TWKPingVCStartJitter{"TWKPingVCStartJitter", 0.4};
inline constexpr NamedDuration TWKPingVCPingPeriod{"TWKPingVCPingPeriod", 0.5};
inline constexpr NamedDuration TWKPingVCPingTimeout{"TWKPingVCPingTimeout", 2.5};
// Speed test engine: the wait for a phase's first byte, the measuring window, the pause before the
// upload phase, and a transfer's connect and idle limit.
inline constexpr NamedDuration TWKSpeedTestFirstByteWait{"TWKSpeedTestFirstByteWait", 2.0};
inline constexpr NamedDuration TWKSpeedTestWindow{"TWKSpeedTestWindow", 4.0};
inline constexpr NamedDuration TWKSpeedTestUploadPause{"TWKSpeedTestUploadPause", 1.5};
inline constexpr NamedDuration TWKSpeedTestTransferIdle{"TWKSpeedTestTransferIdle", 20.0};
// Speed pane: the gauge's feed interval, the closing stage steps, the run-again button's delay and
// fade, and the gauge's ring collapse.
inline constexpr NamedDuration TWKSpeedVCFeedInterval{"TWKSpeedVCFeedInterval", 0.05};
inline constexpr NamedDuration TWKSpeedVCFinishUploadDelay{"TWKSpeedVCFinishUploadDelay", 0.7};
inline constexpr NamedDuration TWKSpeedVCFinishAllDelay{"TWKSpeedVCFinishAllDelay", 1.1};
inline constexpr NamedDuration TWKSpeedVCRunAgainDelay{"TWKSpeedVCRunAgainDelay", 2.0};
inline constexpr NamedDuration TWKSpeedVCRunAgainFade{"TWKSpeedVCRunAgainFade", 1.0};
inline constexpr NamedDuration TWKSpeedViewCollapse{"TWKSpeedViewCollapse", 0.6};
// Globe controller: the own-server pins' delay, first and stagger, a pin's pop-in, the beam's rise, an
// arc's bulge, the ping-test arcs' bulge and removal, the clouds' fade, the long press, and the camera's
// flight speed (seconds per radian).
inline constexpr NamedDuration TWKGlobeVCPinsDelay{"TWKGlobeVCPinsDelay", 1.0};
inline constexpr NamedDuration TWKGlobeVCPinFirst{"TWKGlobeVCPinFirst", 0.01};
inline constexpr NamedDuration TWKGlobeVCPinStagger{"TWKGlobeVCPinStagger", 0.072};
inline constexpr NamedDuration TWKGlobeVCPinPopIn{"TWKGlobeVCPinPopIn", 0.8};
inline constexpr NamedDuration TWKGlobeVCBeamAdd{"TWKGlobeVCBeamAdd", 1.0};
inline constexpr NamedDuration TWKGlobeVCKezlineBulge{"TWKGlobeVCKezlineBulge", 0.75};
inline constexpr NamedDuration TWKGlobeVCPingBulgeDelay{"TWKGlobeVCPingBulgeDelay", 4.0};
inline constexpr NamedDuration TWKGlobeVCPingRemoveDelay{"TWKGlobeVCPingRemoveDelay", 5.0};
inline constexpr NamedDuration TWKGlobeVCCloudsFade{"TWKGlobeVCCloudsFade", 0.25};
inline constexpr NamedDuration TWKGlobeVCLongPress{"TWKGlobeVCLongPress", 0.5};
inline constexpr NamedDuration TWKGlobeVCFlightSpeed{"TWKGlobeVCFlightSpeed", 2.0};
}  // namespace dur

// The duration in seconds, multiplied by the time scale.
double seconds(const NamedDuration& d);

// 1 unless TARNWICK_TIME_SCALE held a number in (0, 1] at initProcess, or a ScopedTimeScale is active.
double timeScale();

// Reads TARNWICK_TIME_SCALE; called by initProcess. Returns false (and logs one line) when the
// variable is set but not a number in (0, 1].
bool loadTimeScaleFromEnvironment();

class ScopedTimeScale {
public:
    explicit ScopedTimeScale(double scale);
    ~ScopedTimeScale();
    ScopedTimeScale(const ScopedTimeScale&) = delete;
    ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;

private:
    double previous_;
};

}  // namespace platform
