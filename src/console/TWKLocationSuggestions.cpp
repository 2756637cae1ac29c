#include "TWKLocationSuggestions.hpp"

#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>

#include "ui/Text.hpp"

// --- TWKLocationCompletionButton ---

TWKLocationCompletionButton::TWKLocationCompletionButton(platform::SearchCompletion completion, QWidget* parent)
    : QAbstractButton(parent), completion_(std::move(completion)) {
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(ui::qs(completion_.title));
}

void TWKLocationCompletionButton::setHighlighted(bool highlighted) {
    if (highlighted_ == highlighted) return;
    highlighted_ = highlighted;
    update();
}

QSize TWKLocationCompletionButton::sizeHint() const {
    return {fontMetrics().horizontalAdvance(ui::qs(completion_.title)) + 8,
            TWKLocationSuggestionsWC::kButtonHeight};
}

void TWKLocationCompletionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect text = rect().adjusted(4, 0, -4, 0);
    const QString title = fontMetrics().elidedText(ui::qs(completion_.title), Qt::ElideRight, text.width());
    painter.setPen(palette().color(highlighted_ ? QPalette::HighlightedText : QPalette::WindowText));
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
}

// --- the press monitor ---

class TWKLocationSuggestionsWC::Monitor : public QObject {
public:
    explicit Monitor(TWKLocationSuggestionsWC* owner) : QObject(owner), owner_(owner) {}

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (!receiver->isWindowType()) return false;
        const QEvent::Type type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
            type != QEvent::MouseButtonDblClick)
            return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        const bool press = type != QEvent::MouseButtonRelease;
        const bool watched = press ? (mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton)
                                   : mouse->button() == Qt::RightButton;
        if (!watched) return false;
        return owner_->pressSeen(receiver, mouse->globalPosition());
    }

private:
    TWKLocationSuggestionsWC* owner_;
};

// --- TWKLocationSuggestionsWC ---

TWKLocationSuggestionsWC::TWKLocationSuggestionsWC(QObject* parent) : ui::WindowController(parent) {}

TWKLocationSuggestionsWC::~TWKLocationSuggestionsWC() {
    if (monitor_ != nullptr && qApp != nullptr) qApp->removeEventFilter(monitor_);
    QObject::disconnect(focusConnection_);
}

void TWKLocationSuggestionsWC::loadWindow() {
    auto* w = new QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
    w->setObjectName("locationSuggestions");
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    w->setAutoFillBackground(true);
    w->setBackgroundRole(QPalette::Base);
    setWindow(w);
}

void TWKLocationSuggestionsWC::beginForTextField(QLineEdit* field) {
    if (field == nullptr) return;
    QWidget* w = window();
    field_ = field;
    QWidget* fieldWindow = field->window();
    if (w->parentWidget() != fieldWindow) w->setParent(fieldWindow, Qt::ToolTip | Qt::FramelessWindowHint);
    const QPoint topLeft = field->mapToGlobal(QPoint(0, field->height())) + QPoint(0, 2);
    w->setFixedWidth(field->width());
    w->move(topLeft);
    layoutRows();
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
    active_ = false;
    if (monitor_ != nullptr) qApp->removeEventFilter(monitor_);
    QObject::disconnect(focusConnection_);
    emit suggestionsCancelled();
}

void TWKLocationSuggestionsWC::setCompletions(std::vector<platform::SearchCompletion> completions) {
    if (completions == completions_) return;
    std::optional<std::string> selectedTitle;
    if (selected_ && *selected_ < completions_.size()) selectedTitle = completions_[*selected_].title;
    completions_ = std::move(completions);
    selected_.reset();
    if (selectedTitle) {
        for (size_t i = 0; i < completions_.size(); ++i) {
            if (completions_[i].title == *selectedTitle) {
                selected_ = i;
                break;
            }
        }
    }
    rebuild();
}

void TWKLocationSuggestionsWC::selectNextCompletion() {
    if (completions_.empty()) return;
    selected_ = selected_ ? std::min(*selected_ + 1, completions_.size() - 1) : 0;
    applyHighlight();
}

void TWKLocationSuggestionsWC::selectPreviousCompletion() {
    if (completions_.empty()) return;
    selected_ = selected_ ? (*selected_ == 0 ? 0 : *selected_ - 1) : 0;
    applyHighlight();
}

std::optional<platform::SearchCompletion> TWKLocationSuggestionsWC::selectedCompletion() const {
    if (!selected_ || *selected_ >= completions_.size()) return std::nullopt;
    return completions_[*selected_];
}

std::vector<TWKLocationCompletionButton*> TWKLocationSuggestionsWC::buttons() const {
    std::vector<TWKLocationCompletionButton*> out;
    if (!isWindowLoaded()) return out;
    QWidget* w = const_cast<TWKLocationSuggestionsWC*>(this)->window();
    for (QObject* child : w->children()) {
        if (auto* b = qobject_cast<TWKLocationCompletionButton*>(child)) out.push_back(b);
    }
    return out;
}

void TWKLocationSuggestionsWC::rebuild() {
    QWidget* w = window();
    for (TWKLocationCompletionButton* b : buttons()) {
        b->hide();
        b->deleteLater();
        b->setParent(nullptr);
    }
    for (const platform::SearchCompletion& completion : completions_) {
        auto* button = new TWKLocationCompletionButton(completion, w);
        connect(button, &QAbstractButton::clicked, this, [this, button] { buttonClicked(button); });
        button->show();
    }
    layoutRows();
}

void TWKLocationSuggestionsWC::layoutRows() {
    if (!isWindowLoaded()) return;
    QWidget* w = window();
    const int width = w->width();
    const std::vector<TWKLocationCompletionButton*> rows = buttons();
    w->setFixedHeight(std::max<int>(1, static_cast<int>(rows.size()) * kRowHeight));
    for (size_t k = 0; k < rows.size(); ++k) {
        rows[k]->setGeometry(kButtonInset, static_cast<int>(k) * kRowHeight + kButtonInset, width - 2 * kButtonInset,
                             kButtonHeight);
    }
    applyHighlight();
}

void TWKLocationSuggestionsWC::applyHighlight() {
    if (!isWindowLoaded()) return;
    QWidget* w = window();
    const std::vector<TWKLocationCompletionButton*> rows = buttons();
    for (size_t k = 0; k < rows.size(); ++k) rows[k]->setHighlighted(selected_ == k);
    if (!selected_ || *selected_ >= rows.size()) {
        if (highlight_) highlight_->hide();
        return;
    }
    if (!highlight_) {
        highlight_ = new QWidget(w);
        highlight_->setObjectName("highlight");
        highlight_->setAutoFillBackground(true);
        highlight_->setBackgroundRole(QPalette::Highlight);
        highlight_->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    highlight_->setGeometry(0, static_cast<int>(*selected_) * kRowHeight, w->width(), kRowHeight);
    highlight_->show();
    highlight_->lower();
}

void TWKLocationSuggestionsWC::buttonClicked(TWKLocationCompletionButton* button) {
    TWKLocationSuggestionsReceiver* receiver = proxyManagerProxyVC_ != nullptr ? proxyManagerProxyVC_ : prefsInterfaceVC_;
    if (receiver != nullptr) receiver->completeLocationSearch(button);
}

bool TWKLocationSuggestionsWC::pressSeen(QObject* receiver, const QPointF& globalPosition) {
    if (!active_) return false;
    QWidget* own = isWindowLoaded() ? window() : nullptr;
    if (own != nullptr && receiver == own->windowHandle()) return false;
    QWidget* fieldWindow = field_ ? field_->window() : nullptr;
    if (fieldWindow != nullptr && receiver == fieldWindow->windowHandle()) {
        QWidget* hit = fieldWindow->childAt(fieldWindow->mapFromGlobal(globalPosition.toPoint()));
        const bool inField = hit != nullptr && (hit == field_ || field_->isAncestorOf(hit));
        if (field_->hasFocus() && !inField) {
            cancelSuggestions();
            return true;
        }
        return false;
    }
    cancelSuggestions();
    return false;
}

void TWKLocationSuggestionsWC::focusWindowChanged(QWindow* focus) {
    if (!active_) return;
    QWidget* own = isWindowLoaded() ? window() : nullptr;
    QWidget* fieldWindow = field_ ? field_->window() : nullptr;
    if (focus != nullptr && ((own != nullptr && focus == own->windowHandle()) ||
                             (fieldWindow != nullptr && focus == fieldWindow->windowHandle())))
        return;
    cancelSuggestions();
}
