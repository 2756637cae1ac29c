/*
 * Shows place completions as rows in a tool-tip window under a line edit. The model holds the list
 * and the highlighted index and computes row rectangles measured from the bottom; the window
 * controller changes the model first, then flips those rectangles and applies them to the buttons
 * and the highlight box. While the drop-down is active, an application-wide event filter and a
 * focus connection decide when to close it; both are set up in beginForTextField() and undone in
 * cancelSuggestions() or the destructor. A clicked row goes to a single receiver.
 */
#include "TWKLocationSuggestions.hpp"

#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include "console/TWKGraphics.hpp"
#include "ui/Text.hpp"
#include "ui/YUp.hpp"

// --- TWKLocationSuggestionModel ---

bool TWKLocationSuggestionModel::setCompletions(std::vector<platform::SearchCompletion> completions) {
    // An equal list leaves selected_ alone, since its index still means the same row.
    if (completions == completions_) return false;
    const bool hadSelection = selected_.has_value();
    // Copied before the old list is replaced, because selected_ is only an index into it.
    const std::string selectedTitle = hadSelection ? completions_[*selected_].title : std::string();
    completions_ = std::move(completions);
    // Cleared before the search, so a title that is gone leaves no highlight. With rows A, B and B
    // highlighted (1), a new list B, C gives index 0.
    selected_.reset();
    if (!hadSelection) return true;
    for (size_t i = 0; i < completions_.size(); ++i) {
        if (completions_[i].title == selectedTitle) {
            selected_ = i;
            break;
        }
    }
    return true;
}

void TWKLocationSuggestionModel::selectNext() {
    if (!selected_) {
        select(completions_.empty() ? std::nullopt : std::optional<size_t>(0));
        return;
    }
    // A set selected_ means the list is not empty, so size() - 1 cannot wrap. With three rows,
    // index 2 gives min(3, 2) = 2 and stays.
    select(std::min(*selected_ + 1, completions_.size() - 1));
}

void TWKLocationSuggestionModel::selectPrevious() {
    if (!selected_) {
        select(completions_.empty() ? std::nullopt : std::optional<size_t>(0));
        return;
    }
    // Zero is tested before subtracting because size_t would wrap to a huge index.
    select(*selected_ == 0 ? 0 : *selected_ - 1);
}

void TWKLocationSuggestionModel::select(std::optional<size_t> index) {
    // Keeps the rule that selected_ is either empty or below completions_.size();
    // selectedCompletion() and setCompletions() index the list without a check of their own.
    selected_ = index && *index < completions_.size() ? index : std::nullopt;
}

std::optional<platform::SearchCompletion> TWKLocationSuggestionModel::selectedCompletion() const {
    if (!selected_) return std::nullopt;
    return completions_[*selected_];
}

// Row 0 is the top row, so it has the largest y. With three rows the height is 78: button 0 starts
// at 78 - 20 - 3 = 55 and button 2 at 55 - 52 = 3. The index is not checked against the list.
QRect TWKLocationSuggestionModel::buttonRect(size_t k, int width) const {
    return {kButtonInset, height() - kButtonHeight - kButtonInset - kRowHeight * static_cast<int>(k),
            width - 2 * kButtonInset, kButtonHeight};
}

std::optional<QRect> TWKLocationSuggestionModel::highlightRect(int width) const {
    if (!selected_) return std::nullopt;
    // A row is the button plus its inset above and below, 20 + 2 * 3 = 26. With three rows and
    // index 1 the box spans y 26 to 52, around a button at 29 to 49.
    return QRect(0, height() - kRowHeight - kRowHeight * static_cast<int>(*selected_), width, kRowHeight);
}

// --- TWKClickThroughView ---

void TWKClickThroughView::mousePressEvent(QMouseEvent* event) { event->ignore(); }
void TWKClickThroughView::mouseReleaseEvent(QMouseEvent* event) { event->ignore(); }
void TWKClickThroughView::mouseDoubleClickEvent(QMouseEvent* event) { event->ignore(); }

// --- TWKLocationCompletionButton ---

TWKLocationCompletionButton::TWKLocationCompletionButton(platform::SearchCompletion completion, QWidget* parent)
    : QAbstractButton(parent), completion_(std::move(completion)) {
    // A click on a row must not take the keyboard focus away from the text field.
    setFocusPolicy(Qt::NoFocus);
    // The button's text property stays empty because the title is painted by hand, so assistive
    // tools need the name set here.
    setAccessibleName(title());
}

QString TWKLocationCompletionButton::title() const { return ui::qs(completion_.title); }

QSize TWKLocationCompletionButton::sizeHint() const {
    // The extra 8 px are the 4 px margins that paintEvent() leaves on the left and right.
    return {fontMetrics().horizontalAdvance(title()) + 8, TWKLocationSuggestionsWC::kButtonHeight};
}

// Drawn here rather than through setText: outside text never becomes a mnemonic or markup.
void TWKLocationCompletionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect text = rect().adjusted(4, 0, -4, 0);
    const QString elided = fontMetrics().elidedText(title(), Qt::ElideRight, text.width());
    painter.setPen(TWKGraphics::sharedGraphics()->platformColorNamed("label"));
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, elided);
}

// --- the press monitor ---

class TWKLocationSuggestionsWC::Monitor : public QObject {
public:
    // Being a child of the owner, the filter object is deleted with it.
    explicit Monitor(TWKLocationSuggestionsWC* owner) : QObject(owner), owner_(owner) {}

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        // An application filter sees one press several times, first at the QWindow and then at
        // widgets. Looking at window objects alone avoids handling the same press again at each
        // widget.
        if (!receiver->isWindowType()) return false;
        const QEvent::Type type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
            type != QEvent::MouseButtonDblClick)
            return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        const bool press = type != QEvent::MouseButtonRelease;
        // Left and right presses count, double clicks included, and so does a right release; a
        // left release passes unexamined.
        const bool watched = press ? (mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton)
                                   : mouse->button() == Qt::RightButton;
        if (!watched) return false;
        // True stops the event here, so it never reaches the window.
        return owner_->pressSeen(receiver, mouse->globalPosition());
    }

private:
    TWKLocationSuggestionsWC* owner_;
};

// --- TWKLocationSuggestionsWC ---

TWKLocationSuggestionsWC::TWKLocationSuggestionsWC(QObject* parent) : ui::WindowController(parent) {}

TWKLocationSuggestionsWC::~TWKLocationSuggestionsWC() {
    // qApp is null when the controller outlives the application object. The clean-up is done here
    // directly, so destruction emits no suggestionsCancelled().
    if (active_ && monitor_ != nullptr && qApp != nullptr) qApp->removeEventFilter(monitor_);
    QObject::disconnect(focusConnection_);
}

// A tool-tip window is never activated, so the field keeps the keyboard while the user types.
void TWKLocationSuggestionsWC::loadWindow() {
    auto* w = new QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
    w->setObjectName("locationSuggestions");
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    w->setAutoFillBackground(true);
    w->setBackgroundRole(QPalette::Base);
    content_ = new TWKClickThroughView(w);
    content_->setObjectName("locationSuggestionsContent");
    setWindow(w);
}

QWidget* TWKLocationSuggestionsWC::contentView() {
    // Called for its effect: content_ is set by loadWindow().
    window();
    return content_;
}

void TWKLocationSuggestionsWC::beginForTextField(QLineEdit* field) {
    if (field == nullptr) return;
    QWidget* w = window();
    field_ = field;
    QWidget* fieldWindow = field->window();
    // The flags are passed again because setParent() without them would turn the window into an
    // embedded child. Reparenting also hides the widget, which the final show() makes good.
    if (w->parentWidget() != fieldWindow) w->setParent(fieldWindow, Qt::ToolTip | Qt::FramelessWindowHint);
    w->setFixedWidth(field->width());
    w->move(field->mapToGlobal(QPoint(0, field->height())) + QPoint(0, 2));
    // Must follow setFixedWidth(), since the rows take their width from the window.
    layoutRows();
    // A repeated call while open skips this block, so the filter and the connection are not set up
    // twice. The monitor object itself is kept and reused after a cancel.
    if (!active_) {
        monitor_ = monitor_ != nullptr ? monitor_ : new Monitor(this);
        qApp->installEventFilter(monitor_);
        focusConnection_ = QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, this,
                                            [this](QWindow* focus) { focusWindowChanged(focus); });
        active_ = true;
    }
    w->show();
}

void TWKLocationSuggestionsWC::cancelSuggestions() {
    if (isWindowLoaded()) window()->hide();
    if (!active_) return;
    // Cleared before the signal goes out, so a slot that calls cancelSuggestions() again returns
    // early and one that reopens the drop-down starts from a fully stopped state.
    active_ = false;
    if (monitor_ != nullptr) qApp->removeEventFilter(monitor_);
    QObject::disconnect(focusConnection_);
    emit suggestionsCancelled();
}

void TWKLocationSuggestionsWC::setCompletions(std::vector<platform::SearchCompletion> completions) {
    if (!model_.setCompletions(std::move(completions))) return;
    rebuild();
}

void TWKLocationSuggestionsWC::selectNextCompletion() {
    model_.selectNext();
    positionHighlightBox();
}

void TWKLocationSuggestionsWC::selectPreviousCompletion() {
    model_.selectPrevious();
    positionHighlightBox();
}

void TWKLocationSuggestionsWC::selectCompletion(std::optional<size_t> index) {
    model_.select(index);
    positionHighlightBox();
}

std::vector<TWKLocationCompletionButton*> TWKLocationSuggestionsWC::buttons() const {
    std::vector<TWKLocationCompletionButton*> out;
    if (content_ == nullptr) return out;
    // Children come in creation order, which rebuild() makes the list order, so position k here is
    // completion k. The cast leaves out the highlight box, which is a child too.
    for (QObject* child : content_->children()) {
        if (auto* b = qobject_cast<TWKLocationCompletionButton*>(child)) out.push_back(b);
    }
    return out;
}

void TWKLocationSuggestionsWC::rebuild() {
    QWidget* content = contentView();
    for (TWKLocationCompletionButton* b : buttons()) {
        b->hide();
        // Detached at once so that buttons() no longer finds the old rows, while deletion waits
        // for the event loop: a rebuild reached from a button's own clicked signal must not
        // destroy it while it is emitting.
        b->setParent(nullptr);
        b->deleteLater();
    }
    for (const platform::SearchCompletion& completion : model_.completions()) {
        auto* button = new TWKLocationCompletionButton(completion, content);
        connect(button, &QAbstractButton::clicked, this, [this, button] { buttonClicked(button); });
        button->show();
    }
    layoutRows();
}

void TWKLocationSuggestionsWC::layoutRows() {
    if (!isWindowLoaded()) return;
    QWidget* w = window();
    const int height = model_.height();
    // The top edge stays where it is. A window keeps at least one pixel.
    w->setFixedHeight(std::max(1, height));
    content_->setGeometry(0, 0, w->width(), std::max(1, height));
    const std::vector<TWKLocationCompletionButton*> rows = buttons();
    // The model's rectangles are y-up and Qt's are y-down. With two rows the height is 52 and
    // button 0 has y 29, which places its top 52 - 29 - 20 = 3 px below the upper edge.
    for (size_t k = 0; k < rows.size(); ++k)
        rows[k]->setGeometry(ui::toYDown(QRectF(model_.buttonRect(k, w->width())), height).toRect());
    positionHighlightBox();
}

void TWKLocationSuggestionsWC::positionHighlightBox() {
    if (!isWindowLoaded()) return;
    const std::optional<QRect> box = model_.highlightRect(content_->width());
    if (!box) {
        if (highlight_) highlight_->hide();
        return;
    }
    if (!highlight_) {
        highlight_ = new QWidget(content_);
        highlight_->setObjectName("highlight");
        highlight_->setAutoFillBackground(true);
        highlight_->setBackgroundRole(QPalette::Highlight);
        // Presses beside a button, within the highlighted row, go to the view behind the box.
        highlight_->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    highlight_->setGeometry(ui::toYDown(QRectF(*box), model_.height()).toRect());
    highlight_->show();
    // A new child is stacked above its siblings, so the filled box would otherwise cover the row's
    // title.
    highlight_->lower();
}

void TWKLocationSuggestionsWC::buttonClicked(TWKLocationCompletionButton* button) {
    // Without either receiver the click does nothing. Closing the drop-down is not done here.
    TWKLocationSuggestionsReceiver* receiver = proxyManagerProxyVC_ != nullptr ? proxyManagerProxyVC_ : prefsInterfaceVC_;
    if (receiver != nullptr) receiver->completeLocationSearch(button);
}

bool TWKLocationSuggestionsWC::pressSeen(QObject* receiver, const QPointF& globalPosition) {
    if (!active_) return false;
    QWidget* own = isWindowLoaded() ? window() : nullptr;
    // Presses in the drop-down pass through, or its buttons would never be clicked.
    if (own != nullptr && receiver == own->windowHandle()) return false;
    QWidget* fieldWindow = field_ ? field_->window() : nullptr;
    if (fieldWindow != nullptr && receiver == fieldWindow->windowHandle()) {
        QWidget* hit = fieldWindow->childAt(fieldWindow->mapFromGlobal(globalPosition.toPoint()));
        // A null hit is the bare background of the window and counts as outside. Widgets nested in
        // the field count as inside.
        const bool inField = hit != nullptr && (hit == field_ || field_->isAncestorOf(hit));
        // With the field focused, a press elsewhere in its window closes the drop-down and is
        // swallowed, so it does not also work the control under it. Without focus in the field,
        // the press passes and the drop-down stays.
        if (field_->hasFocus() && !inField) {
            cancelSuggestions();
            return true;
        }
        return false;
    }
    // A press in another window of the application closes the drop-down but still reaches its
    // target.
    cancelSuggestions();
    return false;
}

void TWKLocationSuggestionsWC::focusWindowChanged(QWindow* focus) {
    if (!active_) return;
    QWidget* own = isWindowLoaded() ? window() : nullptr;
    QWidget* fieldWindow = field_ ? field_->window() : nullptr;
    // A null focus window means that no window of the application has the focus, which closes the
    // drop-down as well.
    if (focus != nullptr && ((own != nullptr && focus == own->windowHandle()) ||
                             (fieldWindow != nullptr && focus == fieldWindow->windowHandle())))
        return;
    cancelSuggestions();
}
