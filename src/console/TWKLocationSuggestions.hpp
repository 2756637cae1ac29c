#pragma once

// The drop-down of place completions under a location field: one row per completion, a highlight
// moved by the arrow keys, closed by a press outside it or when another window takes the focus.
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLineEdit>

#include <optional>
#include <vector>

#include "platform/mapsearch.hpp"
#include "ui/WindowController.hpp"

class TWKLocationCompletionButton;

// The list and its highlight, without widgets. Geometry is y-up over a drop-down of height().
class TWKLocationSuggestionModel {
public:
    static constexpr int kRowHeight = 26;
    static constexpr int kButtonHeight = 20;
    static constexpr int kButtonInset = 3;

    // Whether the list changed. A highlight moves to the first completion of the new list with an equal
    // title, or goes.
    bool setCompletions(std::vector<platform::SearchCompletion> completions);
    const std::vector<platform::SearchCompletion>& completions() const { return completions_; }

    // Next stops at the last row, previous at the first; with nothing highlighted either takes the first.
    void selectNext();
    void selectPrevious();
    // An index outside the list highlights nothing.
    void select(std::optional<size_t> index);
    std::optional<size_t> selected() const { return selected_; }
    std::optional<platform::SearchCompletion> selectedCompletion() const;

    int height() const { return kRowHeight * static_cast<int>(completions_.size()); }
    QRect buttonRect(size_t k, int width) const;
    // The highlighted row; none without a highlight.
    std::optional<QRect> highlightRect(int width) const;

private:
    std::vector<platform::SearchCompletion> completions_;
    std::optional<size_t> selected_;
};

// A view whose bare background takes no press (Qt then hands it to no other widget); its subviews take
// theirs.
class TWKClickThroughView : public QWidget {
    Q_OBJECT
public:
    explicit TWKClickThroughView(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// Who hears of a chosen completion: the preferences' Interface pane or the server editor.
struct TWKLocationSuggestionsReceiver {
    virtual ~TWKLocationSuggestionsReceiver() = default;
    virtual void completeLocationSearch(TWKLocationCompletionButton* sender) = 0;
};

// One row: paints the completion's title itself, as plain text on one line.
class TWKLocationCompletionButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(QString title READ title)
public:
    explicit TWKLocationCompletionButton(platform::SearchCompletion completion, QWidget* parent = nullptr);
    const platform::SearchCompletion& completion() const { return completion_; }
    QString title() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    platform::SearchCompletion completion_;
};

class TWKLocationSuggestionsWC : public ui::WindowController {
    Q_OBJECT
public:
    static constexpr int kRowHeight = TWKLocationSuggestionModel::kRowHeight;
    static constexpr int kButtonHeight = TWKLocationSuggestionModel::kButtonHeight;
    static constexpr int kButtonInset = TWKLocationSuggestionModel::kButtonInset;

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
    const std::vector<platform::SearchCompletion>& completions() const { return model_.completions(); }
    void selectNextCompletion();
    void selectPreviousCompletion();
    void selectCompletion(std::optional<size_t> index);
    std::optional<platform::SearchCompletion> selectedCompletion() const { return model_.selectedCompletion(); }
    std::optional<size_t> selectedIndex() const { return model_.selected(); }
    // Hides the drop-down and stops watching; harmless while hidden.
    virtual void cancelSuggestions();
    bool isActive() const { return active_; }

    // The rows, top first.
    std::vector<TWKLocationCompletionButton*> buttons() const;
    // The view the rows and the highlight box are in.
    QWidget* contentView();

signals:
    // The drop-down was open and has been closed.
    void suggestionsCancelled();

protected:
    void loadWindow() override;

private:
    class Monitor;
    void rebuild();
    void layoutRows();
    void positionHighlightBox();
    void buttonClicked(TWKLocationCompletionButton* button);
    bool pressSeen(QObject* receiver, const QPointF& globalPosition);
    void focusWindowChanged(QWindow* window);

    TWKLocationSuggestionsReceiver* prefsInterfaceVC_ = nullptr;
    TWKLocationSuggestionsReceiver* proxyManagerProxyVC_ = nullptr;
    TWKLocationSuggestionModel model_;
    QPointer<QLineEdit> field_;
    QPointer<QWidget> content_;
    QPointer<QWidget> highlight_;
    Monitor* monitor_ = nullptr;
    bool active_ = false;
    QMetaObject::Connection focusConnection_;
    friend class Monitor;
};
