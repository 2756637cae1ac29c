/*
 * Turns edits and key presses in a line edit into place completions and, in the end, one map item.
 * An edit starts a delay, the end of the delay hands the text to the completer, and the
 * completer's answer comes back through the delegate methods and fills the drop-down. A chosen
 * completion then goes through a local search, whose first result reaches the owner's callback.
 * The field is held by a QPointer, and the steps that run later check it before they touch it.
 */
#include "TWKLocationFieldController.hpp"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QLineEdit>

#include "QVAlert.hpp"
#include "platform/dispatch.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace dur = platform::dur;

// completer_ reads the gazetteer from options_, since the parameter has been moved from by then.
// This relies on options_ being declared before completer_ in the class.
TWKLocationFieldController::TWKLocationFieldController(QLineEdit* field, TWKLocationSuggestionsReceiver* receiver,
                                                       Owner owner, Options options, QObject* parent)
    : QObject(parent),
      field_(field),
      receiver_(receiver),
      owner_(owner),
      options_(std::move(options)),
      completer_(options_.gazetteer) {
    completer_.setDelegate(this);
    field->setClearButtonEnabled(false);
    field->installEventFilter(this);
    // textEdited fires for the user's edits only, so the setText calls in this class neither start
    // a search nor call onEmptied.
    connect(field, &QLineEdit::textEdited, this, [this](const QString& text) { textEdited(text); });
}

TWKLocationFieldController::~TWKLocationFieldController() {
    completer_.setDelegate(nullptr);
    if (field_) field_->removeEventFilter(this);
}

void TWKLocationFieldController::textEdited(const QString& text) {
    // Deleting the pending object drops the search that waits on it, so edits at 0, 0.3 and 0.6 s
    // lead to one search, at 1.1 s.
    delete pending_;
    pending_ = nullptr;
    if (text.isEmpty()) {
        if (options_.onEmptied) options_.onEmptied();
        return;
    }
    pending_ = new QObject(this);
    ui::singleShot(pending_, dur::TWKLocationAutocompleteDelay, [this] {
        pending_->deleteLater();
        pending_ = nullptr;
        if (!field_) return;
        // The text is read when the delay ends, not captured at the edit, so a setText in between
        // is respected.
        const QString fragment = field_->text();
        emit queryStarted(fragment);
        completer_.setQueryFragment(fragment.toStdString());
    });
}

TWKLocationSuggestionsWC* TWKLocationFieldController::ensureSuggestions() {
    if (suggestionsWC_) return suggestionsWC_.get();
    if (ui::Storyboard* board = ui::Storyboard::open("ProxyManager"))
        suggestionsWC_ = board->instantiateController<TWKLocationSuggestionsWC>("suggestions-wc");
    if (!suggestionsWC_) {
        QVLog(8, "couldn't instantiate suggestions wc");
        return nullptr;
    }
    if (owner_ == Owner::PrefsInterface) {
        suggestionsWC_->setPrefsInterfaceVC(receiver_);
    } else {
        suggestionsWC_->setProxyManagerProxyVC(receiver_);
    }
    return suggestionsWC_.get();
}

void TWKLocationFieldController::completerDidUpdateResults(platform::LocalSearchCompleter& completer) {
    // An unchanged list leaves the drop-down and its highlight alone.
    if (completer.results() == completerResults_) {
        QVLog(1, "Location search autocompletions idential - ignoring.");
        return;
    }
    completerResults_ = completer.results();
    TWKLocationSuggestionsWC* wc = ensureSuggestions();
    if (wc == nullptr || !field_) return;
    wc->beginForTextField(field_);
    wc->setCompletions(completerResults_);
}

void TWKLocationFieldController::completerDidFailWithError(platform::LocalSearchCompleter& completer,
                                                           platform::ErrorPtr error) {
    QVLog(2, fmt::runtime(options_.completerFailureFormat), QVLogSafe(completer.queryFragment()),
          error ? error->localizedDescription() : std::string("(null)"));
}

// Returning true keeps a key from the field. The up and down keys are swallowed even when no
// drop-down could be made, Return only when a completion is highlighted, and Escape still reaches
// the field after emptying it.
bool TWKLocationFieldController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != field_ || event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
        case Qt::Key_Up:
            if (TWKLocationSuggestionsWC* wc = ensureSuggestions()) wc->selectPreviousCompletion();
            return true;
        case Qt::Key_Down:
            if (TWKLocationSuggestionsWC* wc = ensureSuggestions()) wc->selectNextCompletion();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            std::optional<platform::SearchCompletion> selected =
                suggestionsWC_ ? suggestionsWC_->selectedCompletion() : std::nullopt;
            if (!selected) return false;
            completeLocationSearch(selected);
            return true;
        }
        case Qt::Key_Escape:
            if (suggestionsWC_) suggestionsWC_->cancelSuggestions();
            field_->setText(QString());
            return false;
        default:
            return false;
    }
}

void TWKLocationFieldController::completeLocationSearch(std::optional<platform::SearchCompletion> completion) {
    if (suggestionsWC_) suggestionsWC_->cancelSuggestions();
    if (!field_) return;
    if (!completion) {
        field_->setText(QString());
        return;
    }
    field_->setText(ui::qs(completion->title));
    // The field stays disabled while the lookup runs; searchAnswered enables it again on success
    // and on failure.
    field_->setEnabled(false);
    platform::LocalSearch::start(
        completion->title,
        [self = QPointer<TWKLocationFieldController>(this)](std::vector<platform::MapItem> items,
                                                            platform::ErrorPtr error) {
            if (self) self->searchAnswered(std::move(items), std::move(error));
        },
        options_.gazetteer);
}

// An empty answer without an error is given a "no places" error, so both kinds of failure share
// the log line and the alert.
void TWKLocationFieldController::searchAnswered(std::vector<platform::MapItem> items, platform::ErrorPtr error) {
    if (error == nullptr && !items.empty()) {
        if (options_.onMapItem) options_.onMapItem(items.front());
    } else {
        if (error == nullptr) {
            error = platform::makeError(std::string(platform::mapsearch::kErrorDomain),
                                        platform::mapsearch::kErrorNoPlaces, std::string("No places found"));
        }
        QVLog(8, "Map search failed: {}", error->localizedDescription());
        QVRunAlertPanel(ui::localized("Location error").toStdString(), "{}", ui::localized("OK").toStdString(),
                        std::nullopt, std::nullopt,
                        ui::localized("The location search was unsuccessful. Please try again.").toStdString());
    }
    // The job captures the field and not the controller, so the field is enabled again even if the
    // controller is gone by then.
    platform::dispatch::mainQueue()->async([field = field_] {
        if (field) field->setEnabled(true);
    });
}
