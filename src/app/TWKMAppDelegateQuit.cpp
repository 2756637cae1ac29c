// The quit sequence: the deferred request, the clean-up, its alert and the last
// step.
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "QVAlert.hpp"
#include "app/TWKAppPrefs.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKReg.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/defaults.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace {

constexpr int32_t kSyncUploadOnly = 1;
constexpr int64_t kTimedOut = 20058;

// The clean-up's completion: whichever of the clean-up and its bound ends
// first.
class Completion {
public:
  explicit Completion(std::function<void(platform::ErrorPtr)> cb)
      : cb_(std::move(cb)) {}
  void operator()(platform::ErrorPtr error) {
    // exchange() returns the old value, so only the first caller sees false and goes on, even if
    // two threads arrive together. Once the time bound has fired, a late result from the clean-up
    // is dropped.
    if (called_.exchange(true))
      return;
    if (cb_)
      cb_(std::move(error));
  }

private:
  std::function<void(platform::ErrorPtr)> cb_;
  std::atomic<bool> called_{false};
};

// The order of the list is the order of importance: the first error that is set is reported, and
// null means that none was.
platform::ErrorPtr firstOf(std::initializer_list<platform::ErrorPtr> errors) {
  for (const platform::ErrorPtr &error : errors) {
    if (error != nullptr)
      return error;
  }
  return nullptr;
}

// The quit's steps after the helper's disconnect: the answer, or none while the
// upload still runs (its reply completes).
std::optional<platform::ErrorPtr>
finishBringDown(platform::ErrorPtr disconnectError,
                platform::ErrorPtr killSwitchError, TWKProxyCollection *store,
                TWKReg *reg, TWKAppSibling *kez, platform::Defaults *prefs,
                const std::shared_ptr<Completion> &complete) {
  if (kez != nullptr)
    kez->heyKezTarnwickIsDoneWithTheVPN();
  // The list is saved whatever the helper said: edits must not be lost at quit.
  store->renumberProxyOrder();
  platform::ErrorPtr writeError;
  store->writeToDiskRetErr(&writeError);
  // A failed disconnect ends the sequence here, before any upload, and is reported ahead of a
  // write error.
  if (disconnectError != nullptr) {
    QVLog(8, "On app close, error {}", disconnectError);
    return disconnectError;
  }
  if (!prefs->boolForKey(kTWKPrefsSyncEnabled)) {
    return firstOf({writeError, killSwitchError});
  }
  bool needed = false;
  platform::ErrorPtr queueError;
  // A queue failure does not stop the quit. It is kept and reported below unless writing the file
  // failed too, since the write error comes first.
  if (!store->queueSyncUpdateIfNeededRetWasNeeded(&needed, &queueError)) {
    QVLog(8, "On quit, sync queue error: {}", queueError);
  }
  const std::optional<std::string> regcode = reg->regcode();
  // Without a registration code or anything to upload, the answer is known now and the caller
  // completes at once.
  if (!regcode || !needed) {
    return firstOf({writeError, queueError, killSwitchError});
  }
  // The lambda copies the shared completion, so it stays alive until the upload replies, even
  // after this function has returned.
  store->syncWithRegcode(
      regcode, kSyncUploadOnly, [=](platform::ErrorPtr uploadError) {
        if (uploadError != nullptr)
          QVLog(8, "On quit, sync error: {}", uploadError);
        (*complete)(
            firstOf({writeError, queueError, uploadError, killSwitchError}));
      });
  return std::nullopt;
}

} // namespace

TWKTerminateReply
TWKMAppDelegate::applicationShouldTerminate(TWKTerminationSource source) {
  const int32_t state = center().state();
  // In these two states the program ends at once, without the clean-up.
  if (state == TWKCenterStateNotLoaded || state == TWKCenterStateError)
    return TWKTerminateReply::Now;
  QVLog(2, "Cleaning up…");
  // A second request does not wait for the clean-up. The flag stays set after a failed one as
  // well, so once the user has chosen the log, the next quit request ends the program directly.
  if (alreadyDeferredAppTermination_)
    return TWKTerminateReply::Now;
  alreadyDeferredAppTermination_ = true;
  terminationSource_ = source;
  onMain([this] {
    // The clean-up completes on the helper link's or the REST client's queue.
    bringDownWithCB([this, life = std::weak_ptr<Lifeline>(lifeline())](
                        platform::ErrorPtr error) {
      const std::shared_ptr<Lifeline> line = life.lock();
      if (line == nullptr)
        return;
      // Held for as long as cleanUpCompleted() runs, so the delegate cannot be destroyed in the
      // middle of it.
      const std::shared_lock hold = line->hold();
      if (hold.owns_lock())
        cleanUpCompleted(std::move(error));
    });
  });
  return TWKTerminateReply::Later;
}

void TWKMAppDelegate::bringDownWithCB(
    std::function<void(platform::ErrorPtr)> cb) {
  // Shared by the timer, the replies and the upload. Whichever comes first decides the outcome.
  auto complete = std::make_shared<Completion>(std::move(cb));
  // A helper that takes the connection but never answers cannot keep the
  // program from ending.
  ui::singleShot(this, platform::dur::TWKAppQuitBound, [complete] {
    (*complete)(TWKErrors::errorWithCode(kTimedOut));
  });

  removeStatusItemIfNeeded();
  // The replies may run on other queues, so they use these copied pointers and do not reach
  // through the delegate.
  TWKCenter *engine = &center();
  TWKProxyCollection *store = environment().store;
  TWKReg *reg = environment().reg;
  TWKAppSibling *kez = environment().sibling;
  platform::Defaults *prefs = &defaults();
  // Replies that arrive after this delegate is gone (a test's engine going
  // away) change nothing; while one runs, the lifeline keeps the delegate and
  // what it reaches from being destroyed.
  const std::weak_ptr<Lifeline> life = lifeline();
  // The kill switch goes off before the disconnect is requested. An error here does not stop the
  // sequence; it is passed along and reported only if nothing more important failed.
  engine->ctlKillSwitch(false, [=](platform::ErrorPtr killSwitchError,
                                   std::optional<platform::Value>) {
    {
      // This hold is a temporary that ends with the test, so it is no longer taken when the
      // disconnect is requested.
      const std::shared_ptr<Lifeline> line = life.lock();
      if (line == nullptr || !line->hold().owns_lock())
        return;
    }
    engine->ctlDisconnectAllWithCB([=](platform::ErrorPtr disconnectError) {
      const std::shared_ptr<Lifeline> line = life.lock();
      if (line == nullptr)
        return;
      // Declared outside the block so that it outlives the hold. It stays empty while an upload is
      // running, and then the upload's reply completes instead.
      std::optional<platform::ErrorPtr> result;
      {
        const std::shared_lock hold = line->hold();
        if (!hold.owns_lock())
          return;
        result = finishBringDown(disconnectError, killSwitchError, store, reg,
                                 kez, prefs, complete);
      }
      // The completion takes the lifeline itself: called after this hold ends.
      if (result)
        (*complete)(*result);
    });
  });
}

void TWKMAppDelegate::cleanUpCompleted(platform::ErrorPtr error) {
  TWKTermination *termination = environment().termination;
  if (error == nullptr) {
    QVLog(2, "Application terminating.");
    // Flushed before the reply, because the reply may end the program.
    environment().eventLog->flush();
    onMain([termination] {
      if (termination != nullptr)
        termination->replyToApplicationShouldTerminate(true);
    });
    return;
  }
  QVLog(8, "Unable to save: {}", error);
  onMain([this, termination, error] {
    // The session manager or the terminal already chose to end the program: no
    // question, exit 1.
    if (terminationSource_ == TWKTerminationSource::Signal) {
      if (termination != nullptr) {
        termination->setExitCode(1);
        termination->replyToApplicationShouldTerminate(true);
      }
      return;
    }
    // The text's placeholder is replaced by hand; a translation without it is shown as it stands.
    // The finished message is passed as an argument to "{}", so braces in an error text are not
    // read as formatting.
    std::string message =
        ui::ss(ui::localized("Application cleanup failed with error: %@"));
    if (const size_t at = message.find("%@"); at != std::string::npos) {
      message.replace(at, 2, error->localizedDescription());
    }
    const int response = QVRunAlertPanel(ui::ss(ui::localized("Error on Quit")),
                                         "{}", ui::ss(ui::localized("Quit")),
                                         ui::ss(ui::localized("Show Log")),
                                         std::nullopt, message);
    // The end may have been decided elsewhere while the alert was open. A second reply must not
    // follow.
    if (termination != nullptr && termination->isDecided())
      return;
    if (response == 1) {
      QVLog(2, "Application terminating as a result of Quit button.");
      environment().eventLog->flush();
      if (termination != nullptr)
        termination->replyToApplicationShouldTerminate(true);
      return;
    }
    // The open windows are closed before showLog(), or the loop would close the log window as
    // well. The halted state then keeps activation from opening a console, and the reply of false
    // keeps the program running.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
      if (widget->isVisible())
        widget->close();
    }
    setAppState(TWKAppStateHalted);
    showLog();
    if (termination != nullptr)
      termination->replyToApplicationShouldTerminate(false);
  });
}

void TWKMAppDelegate::applicationWillTerminate() {
  TWKAppDelegate::applicationWillTerminate();
  if (TWKAppSibling *kez = environment().sibling)
    kez->heyKezTarnwickQuit();
  // With the preference off, a URL stored earlier is left as it is.
  if (!defaults().boolForKey(kTWKPrefsRestoreConnection))
    return;
  const TWKNetworkStateDescriptionPtr active = center().activeSpec();
  const TWKProxyServicePtr service =
      active != nullptr ? active->proxy() : nullptr;
  const std::optional<std::string> url =
      service != nullptr ? service->proxyURL() : std::nullopt;
  // Stored only when the service belongs to a server and has a URL. Otherwise the key is removed,
  // so that an older connection's URL is not left behind.
  if (service != nullptr && service->parent() != nullptr && url) {
    defaults().setString(kTWKPrefsRestoreConnectionURL, *url);
  } else {
    defaults().removeObjectForKey(kTWKPrefsRestoreConnectionURL);
  }
}
