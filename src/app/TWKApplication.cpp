/*
 * Runs the application object and its orderly way out. A quit request, whether from code or from a
 * signal, ends in TWKTermination, which asks the delegate and then finishes, waits for a later
 * reply or drops the request. Signals take a detour: the handler only writes the signal's number
 * into a pipe, and a socket notifier reads it back in the event loop, where ordinary code may run.
 * The handlers find the pipe through one global descriptor, so one pipe at a time receives
 * signals.
 */
#include "app/TWKApplication.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QtCore/QSocketNotifier>
#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "quarvel/QVLog.hpp"

#ifndef TWK_VERSION
#error "TWK_VERSION must be defined"
#endif

namespace {

// The write end the handlers use; -1 when none is installed.
std::atomic<int> gSignalWriteFd{-1};

// Used both to install and to reset the handlers. A signal added here also needs a case in
// signalName, or readSignals skips its byte.
constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Runs at any point of the interrupted code, so it keeps to async-signal-safe work: an atomic load
// and write(), with no locks, allocation or logging.
extern "C" void twkSignalHandler(int signo) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const int fd = gSignalWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signo);
        // A full pipe drops the byte: enough signals are already waiting.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

const char* signalName(int signo) {
    switch (signo) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return nullptr;
    }
}

TWKApplication* gApplication = nullptr;

}  // namespace

// --- TWKTermination ---

TWKTermination::TWKTermination(ExitFunction exit) : exit_(std::move(exit)) {}

void TWKTermination::terminate(TWKTerminationSource source) {
    if (decided_) return;
    const TWKTerminateReply reply =
        delegate_ != nullptr ? delegate_->applicationShouldTerminate(source) : TWKTerminateReply::Now;
    if (decided_) return;  // the delegate's own request decided it meanwhile
    switch (reply) {
        case TWKTerminateReply::Now:
            finish();
            break;
        case TWKTerminateReply::Later:
            // Nothing ends yet; replyToApplicationShouldTerminate settles it. Until then another
            // request asks the delegate again, and a further Later replaces the stored source.
            pending_ = source;
            break;
        case TWKTerminateReply::Cancel:
            break;
    }
}

void TWKTermination::replyToApplicationShouldTerminate(bool shouldTerminate) {
    // A reply counts only while a request is waiting, so a stray or repeated one does nothing.
    if (decided_ || !pending_) return;
    if (shouldTerminate) {
        finish();
    } else {
        // Only this request is dropped; decided_ stays false, so a later one starts afresh.
        pending_.reset();
    }
}

void TWKTermination::finish() {
    // Set before any outside code is called: closing the dialog or telling the delegate may lead
    // back into terminate, which then returns at once instead of finishing twice.
    decided_ = true;
    pending_.reset();
    TWKCloseActiveModal();
    if (delegate_ != nullptr) delegate_->applicationWillTerminate();
    if (exit_) exit_(exitCode_);
}

void TWKCloseActiveModal() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        // Ends a dialog's exec() with the rejected result, so code waiting on it sees a cancel and
        // not a choice.
        dialog->reject();
    } else {
        modal->close();
    }
}

// --- TWKSignalPipe ---

std::unique_ptr<TWKSignalPipe> TWKSignalPipe::create(std::function<void(int)> onSignal, platform::ErrorPtr* retErr) {
    int fds[2];
    // Non-blocking on both ends: the handler must not stall on a full pipe, and readSignals relies
    // on an empty one to end its loop. Close-on-exec keeps the descriptors out of programs started
    // later.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (retErr != nullptr) *retErr = platform::posixError(errno, "pipe2");
        return nullptr;
    }
    return std::unique_ptr<TWKSignalPipe>(
        new TWKSignalPipe(platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1]), std::move(onSignal)));
}

TWKSignalPipe::TWKSignalPipe(platform::UniqueFd read, platform::UniqueFd write, std::function<void(int)> onSignal)
    : read_(std::move(read)), write_(std::move(write)), onSignal_(std::move(onSignal)) {
    notifier_ = new QSocketNotifier(read_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readSignals(); });
}

TWKSignalPipe::~TWKSignalPipe() {
    if (handlersInstalled_) {
        int expected = write_.get();
        // Clears the global only if it still names this pipe, so a newer pipe's descriptor is left
        // in place. It is done here because the members close the descriptor after this body, and
        // a handler must not write to a closed or reused number.
        gSignalWriteFd.compare_exchange_strong(expected, -1);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (int signo : kHandledSignals) ::sigaction(signo, &action, nullptr);
    }
}

bool TWKSignalPipe::installHandlers(platform::ErrorPtr* retErr) {
    // Stored before the handlers go in, so that a signal arriving right after the first sigaction
    // already finds the pipe.
    gSignalWriteFd.store(write_.get());
    struct sigaction action {};
    action.sa_handler = twkSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : kHandledSignals) {
        if (::sigaction(signo, &action, nullptr) != 0) {
            if (retErr != nullptr) *retErr = platform::posixError(errno, "sigaction");
            return false;
        }
    }
    handlersInstalled_ = true;
    return true;
}

void TWKSignalPipe::readSignals() {
    unsigned char buffer[16];
    for (;;) {
        const ssize_t n = ::read(read_.get(), buffer, sizeof buffer);
        // An emptied pipe gives -1 with EAGAIN, the usual way out; end of file and other errors
        // stop the loop as well.
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const int signo = buffer[i];
            const char* name = signalName(signo);
            if (name == nullptr) continue;
            QVLog(2, "Received signal {}; quitting", name);
            // Called once for each byte, so SIGINT sent twice can make two requests;
            // TWKTermination ignores the second if the first was decided.
            if (onSignal_) onSignal_(signo);
        }
    }
}

// --- TWKApplication ---

TWKApplication::TWKApplication(int& argc, char** argv)
    : QApplication(argc, argv), termination_([](int code) { QCoreApplication::exit(code); }) {
    setApplicationName(QStringLiteral("Tarnwick"));
    setOrganizationName(QStringLiteral("Dovrek"));
    setDesktopFileName(QStringLiteral("com.dovrekzo.Tarnwick"));
    setApplicationVersion(QStringLiteral(TWK_VERSION));
    // Closing the last window must not end the program, since quitting goes through
    // TWKTermination.
    setQuitOnLastWindowClosed(false);
    gApplication = this;
}

TWKApplication::~TWKApplication() {
    // Goes first because its callback captures this object and uses termination_, which is
    // destroyed after this body.
    signals_.reset();
    if (gApplication == this) gApplication = nullptr;
}

TWKApplication* TWKApplication::shared() { return gApplication; }

void TWKApplication::terminate(TWKTerminationSource source) {
    // Does nothing before an application is constructed or after it is destroyed.
    if (gApplication != nullptr) gApplication->termination_.terminate(source);
}

bool TWKApplication::installSignalHandling(platform::ErrorPtr* retErr) {
    signals_ = TWKSignalPipe::create([this](int) { termination_.terminate(TWKTerminationSource::Signal); }, retErr);
    // False covers both a pipe that could not be made and a handler that could not be installed;
    // retErr, if given, holds the error of the step that failed.
    return signals_ != nullptr && signals_->installHandlers(retErr);
}
