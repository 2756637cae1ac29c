#pragma once

// The application object: deferred termination (the delegate may answer "later" and reply once its
// clean-up is done) and SIGTERM, SIGINT and SIGHUP turned into the same quit request.
#include <QtCore/QObject>
#include <QtWidgets/QApplication>

#include <functional>
#include <memory>
#include <optional>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

class QSocketNotifier;

// Who asked the application to end.
enum class TWKTerminationSource { User, Uninstall, Signal };
enum class TWKTerminateReply { Now, Later, Cancel };

class TWKTerminationDelegate {
public:
    virtual ~TWKTerminationDelegate() = default;
    virtual TWKTerminateReply applicationShouldTerminate(TWKTerminationSource source) = 0;
    // The last step before the event loop ends; runs once.
    virtual void applicationWillTerminate() = 0;
};

// The termination decision. GUI thread only.
class TWKTermination {
public:
    using ExitFunction = std::function<void(int code)>;

    // exit ends the event loops (QCoreApplication::exit in the program).
    explicit TWKTermination(ExitFunction exit);

    void setDelegate(TWKTerminationDelegate* delegate) { delegate_ = delegate; }

    // Asks the delegate, unless termination is already decided. A "later" answer waits for
    // replyToApplicationShouldTerminate; a new request meanwhile asks the delegate again.
    void terminate(TWKTerminationSource source);
    // The answer to a deferred request: YES ends the program, NO keeps it running.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    // The code the program exits with once termination is decided (0 unless set).
    void setExitCode(int code) { exitCode_ = code; }

    // YES was decided: alert answers that arrive from now on are to be ignored.
    bool isDecided() const { return decided_; }
    bool isPending() const { return pending_.has_value(); }
    // The source of the request waiting for its reply.
    std::optional<TWKTerminationSource> pendingSource() const { return pending_; }

private:
    void finish();

    ExitFunction exit_;
    TWKTerminationDelegate* delegate_ = nullptr;
    std::optional<TWKTerminationSource> pending_;
    bool decided_ = false;
    int exitCode_ = 0;
};

// SIGTERM, SIGINT and SIGHUP. The handlers write the signal number into a non-blocking pipe; a
// notifier on the GUI thread reads it, logs the Notice line and calls onSignal. Handlers rather than
// a blocked mask with signalfd, since a mask would be inherited by every child the program starts.
class TWKSignalPipe : public QObject {
    Q_OBJECT
public:
    // Null, with the error, when the pipe cannot be made.
    static std::unique_ptr<TWKSignalPipe> create(std::function<void(int signo)> onSignal,
                                                 platform::ErrorPtr* retErr = nullptr);
    ~TWKSignalPipe() override;

    // Installs the handlers, which write into this pipe until it is destroyed. One pipe at a time.
    bool installHandlers(platform::ErrorPtr* retErr = nullptr);
    // What a handler writes into (tests write a signal number here as a handler would).
    int writeFd() const { return write_.get(); }

private:
    TWKSignalPipe(platform::UniqueFd read, platform::UniqueFd write, std::function<void(int)> onSignal);
    void readSignals();

    platform::UniqueFd read_;
    platform::UniqueFd write_;
    std::function<void(int)> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
    bool handlersInstalled_ = false;
};

class TWKApplication : public QApplication {
    Q_OBJECT
public:
    // Name "Tarnwick", organisation "Dovrek", desktop file name "com.dovrekzo.Tarnwick", the version,
    // and no quit when the last window closes.
    TWKApplication(int& argc, char** argv);
    ~TWKApplication() override;

    // The running application object; null when the QApplication is not a TWKApplication.
    static TWKApplication* shared();
    TWKTermination& termination() { return termination_; }

    // Every quit path: the running application's termination request.
    static void terminate(TWKTerminationSource source);

    // The signal pipe and its handlers; a signal becomes terminate(Signal).
    bool installSignalHandling(platform::ErrorPtr* retErr = nullptr);

private:
    TWKTermination termination_;
    std::unique_ptr<TWKSignalPipe> signals_;
};

// Closes the active modal widget, if any (the program is ending under it).
void TWKCloseActiveModal();
