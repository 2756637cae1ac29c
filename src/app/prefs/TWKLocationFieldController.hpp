#pragma once

// A location search field with completions while the user types: the typed text is searched 0.5 s
// after the last edit, the completions are shown in a drop-down under the field, the arrow keys move
// its highlight, Return completes with the highlighted place and Escape empties the field. The chosen
// place's map item goes to the owner. Main thread only.
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/TWKLocationSuggestions.hpp"
#include "platform/mapsearch.hpp"

#include <QtWidgets/QLineEdit>

class TWKLocationFieldController : public QObject, public platform::LocalSearchCompleterDelegate {
    Q_OBJECT
public:
    // Which of the drop-down's receivers the owner is.
    enum class Owner { PrefsInterface, ProxyManagerProxy };

    struct Options {
        // Called when the user's edits empty the field (the preferences remove the default location).
        std::function<void()> onEmptied;
        // The completer-failure log line, "{}" the completer's query then the error.
        std::string completerFailureFormat = "Failed {} with {}";
        // The chosen place.
        std::function<void(const platform::MapItem&)> onMapItem;
        // The shared gazetteer when none.
        std::shared_ptr<const platform::mapsearch::Gazetteer> gazetteer;
    };

    TWKLocationFieldController(QLineEdit* field, TWKLocationSuggestionsReceiver* receiver, Owner owner,
                               Options options, QObject* parent = nullptr);
    ~TWKLocationFieldController() override;

    // Closes the drop-down; without a completion empties the field, else shows its title, disables the
    // field and looks the title up.
    void completeLocationSearch(std::optional<platform::SearchCompletion> completion);

    QLineEdit* field() const { return field_; }
    // Made on first use.
    TWKLocationSuggestionsWC* suggestionsWC() const { return suggestionsWC_.get(); }
    const std::vector<platform::SearchCompletion>& completerResults() const { return completerResults_; }
    bool isSearchPending() const { return pending_ != nullptr; }

    void completerDidUpdateResults(platform::LocalSearchCompleter& completer) override;
    void completerDidFailWithError(platform::LocalSearchCompleter& completer, platform::ErrorPtr error) override;

signals:
    // A delayed search started with this query fragment.
    void queryStarted(const QString& fragment);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void textEdited(const QString& text);
    TWKLocationSuggestionsWC* ensureSuggestions();
    void searchAnswered(std::vector<platform::MapItem> items, platform::ErrorPtr error);

    QPointer<QLineEdit> field_;
    TWKLocationSuggestionsReceiver* receiver_;
    Owner owner_;
    Options options_;
    platform::LocalSearchCompleter completer_;
    std::vector<platform::SearchCompletion> completerResults_;
    std::unique_ptr<TWKLocationSuggestionsWC> suggestionsWC_;
    QObject* pending_ = nullptr;
};
