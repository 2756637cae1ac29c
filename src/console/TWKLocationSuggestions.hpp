#pragma once

// The drop-down of place completions under a location field: one row per completion, a highlight
// moved by the arrow keys, closed by a press outside it or when another window takes the focus.
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtWidgets/QAbstractButton>

#include <optional>
#include <vector>

#include "platform/mapsearch.hpp"
#include "ui/WindowController.hpp"

#include <QtWidgets/QLineEdit>
class TWKLocationCompletionButton;

// Who hears of a chosen completion: the preferences' Interface pane or the server editor.
struct TWKLocationSuggestionsReceiver {
    virtual ~TWKLocationSuggestionsReceiver() = default;
    virtual void completeLocationSearch(TWKLocationCompletionButton* sender) = 0;
};

class TWKLocationCompletionButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TWKLocationCompletionButton(platform::SearchCompletion completion, QWidget* parent = nullptr);
    const platform::SearchCompletion& completion() const { return completion_; }
    void setHighlighted(bool highlighted);
    bool isHighlighted() const { return highlighted_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    platform::SearchCompletion completion_;
    bool highlighted_ = false;
};

class TWKLocationSuggestionsWC : public ui::WindowController {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 26;
    static constexpr int kButtonHeight = 20;
    static constexpr int kButtonInset = 3;

    explicit TWKLocationSuggestionsWC(QObject* parent = nullptr);
    ~TWKLocationSuggestionsWC() override;

    // Non-owning; with both set the server editor receives.
    void setPrefsInterfaceVC(TWKLocationSuggestionsReceiver* receiver) { prefsInterfaceVC_ = receiver; }
    void setProxyManagerProxyVC(TWKLocationSuggestionsReceiver* receiver) { proxyManagerProxyVC_ = receiver; }

    // Shows the drop-down 2 px under the field, as wide as it, and starts watching for presses and
    // focus changes that close it. A second call re-places it.
    void beginForTextField(QLineEdit* field);
    // An equal list changes nothing; otherwise the rows are rebuilt and the highlight kept on an equal title.
    void setCompletions(std::vector<platform::SearchCompletion> completions);
    const std::vector<platform::SearchCompletion>& completions() const { return completions_; }
    void selectNextCompletion();
    void selectPreviousCompletion();
    std::optional<platform::SearchCompletion> selectedCompletion() const;
    std::optional<size_t> selectedIndex() const { return selected_; }
    // Hides the drop-down and stops watching.
    void cancelSuggestions();
    bool isActive() const { return active_; }

    std::vector<TWKLocationCompletionButton*> buttons() const;

signals:
    // The drop-down was open and has been closed.
    void suggestionsCancelled();

protected:
    void loadWindow() override;

private:
    class Monitor;
    void rebuild();
    void layoutRows();
    void applyHighlight();
    void buttonClicked(TWKLocationCompletionButton* button);
    bool pressSeen(QObject* receiver, const QPointF& globalPosition);
    void focusWindowChanged(QWindow* window);

    TWKLocationSuggestionsReceiver* prefsInterfaceVC_ = nullptr;
    TWKLocationSuggestionsReceiver* proxyManagerProxyVC_ = nullptr;
    std::vector<platform::SearchCompletion> completions_;
    std::optional<size_t> selected_;
    QPointer<QLineEdit> field_;
    QPointer<QWidget> highlight_;
    Monitor* monitor_ = nullptr;
    bool active_ = false;
    QMetaObject::Connection focusConnection_;
    friend class Monitor;
};
