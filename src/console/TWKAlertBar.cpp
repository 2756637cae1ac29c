/*
 * Builds the alert strip once in loadView() and afterwards changes it through setters that compare
 * with the stored value first. The initial fields describe the strip as built, with no image, no
 * message and button kind 0, so setting one of those values at the start is rightly a no-op. The
 * setters load the view themselves if need be, because the child pointers are null until then. The
 * background kind lives in the view, which paints it, and clicks go on to the console's engine and
 * application services.
 */
#include "console/TWKAlertBar.hpp"

#include <QtGui/QDesktopServices>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include <utility>

#include "console/TWKConsoleCells.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Text.hpp"
#include "ui/YUp.hpp"

namespace {

// A one-line plain-text label that elides its text to its width.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        // With the horizontal policy ignored, the text's length does not count towards the strip's
        // width, so a long message is cut and does not widen the console.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    // Keeps the whole text apart from the shown one, so that a wider label can bring back what was
    // cut.
    void setFullText(const QString& text) {
        full_ = text;
        elide();
    }
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    // Works from the full text each time, not from the label's own, which may already be cut. The
    // width passed on is at least 1, also before the first layout.
    void elide() { ui::setPlainText(this, fontMetrics().elidedText(full_, Qt::ElideRight, std::max(width(), 1))); }
    QString full_;
};

struct BgColours {
    const char* bottom;
    const char* top;
};

// None stands for a kind without a background: 0 and every value not listed, such as 3, as the
// kinds are not bits to be combined.
std::optional<BgColours> coloursForBg(int bg) {
    switch (bg) {
    case TWKAlertBarBgError: return BgColours{"alertbar-err-grad-0", "alertbar-err-grad-1"};
    case TWKAlertBarBgWarning: return BgColours{"alertbar-warn-grad-0", "alertbar-warn-grad-1"};
    case TWKAlertBarBgConsole: return BgColours{"console-bg-grad-0", "console-bg-grad-1"};
    default: return std::nullopt;
    }
}

// Buttons start hidden and outside the row's layout; setButtonKind() puts in and shows the ones
// asked for.
TWKConsoleButton* makeButton(const char* title, const char* name, QWidget* parent) {
    auto* button = new TWKConsoleButton(ui::localized(title), parent);
    button->setObjectName(QString::fromLatin1(name));
    // Small buttons that fit the 28-point strip.
    button->setFont(TWKGraphics::mediumAppFontOfSize(11));
    // Measured with the font set above, so the font has to come first. A title 40 wide gives a
    // button of 40 + 22 = 62.
    button->setFixedSize(QFontMetrics(button->font()).horizontalAdvance(button->text()) + 22, 20);
    button->hide();
    return button;
}

}  // namespace

TWKAlertBarView::TWKAlertBarView(QWidget* parent) : QWidget(parent) {}

void TWKAlertBarView::setBg(int bg) {
    if (bg == bg_) return;
    bg_ = bg;
    update();
}

// Draws y-up, so y 0 is the lower edge and the gradient runs from there to the top. Two lines,
// each one device pixel high, go over the gradient along that edge.
void TWKAlertBarView::paintEvent(QPaintEvent*) {
    const std::optional<BgColours> colours = coloursForBg(bg_);
    if (!colours) return;
    QPainter painter(this);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    ui::YUp yUp(painter, height());
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    QLinearGradient gradient(QPointF(0, 0), QPointF(0, height()));
    gradient.setColorAt(0, graphics->platformColorNamed(colours->bottom));
    gradient.setColorAt(1, graphics->platformColorNamed(colours->top));
    painter.fillRect(QRectF(0, 0, width(), height()), gradient);
    const double scale = ui::backingScale(painter);
    // At a scale of 2 a device pixel is 0.5 points: stroke-1 then covers y 0 to 0.5 and stroke-0
    // the pixel above it, 0.5 to 1.
    const double px = scale > 0 ? 1.0 / scale : 1.0;
    painter.fillRect(QRectF(0, px, width(), px), graphics->platformColorNamed("console-picker-stroke-0"));
    painter.fillRect(QRectF(0, 0, width(), px), graphics->platformColorNamed("console-picker-stroke-1"));
}

TWKAlertBarVC::TWKAlertBarVC(QObject* parent) : ui::ViewController(parent) {}

TWKAlertBarVC::~TWKAlertBarVC() = default;

void TWKAlertBarVC::loadView() {
    auto* bar = new TWKAlertBarView;
    bar->setObjectName(QStringLiteral("alertBar"));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(8, 2, 6, 2);
    layout->setSpacing(6);

    imageView_ = new QLabel(bar);
    imageView_->setObjectName(QStringLiteral("imageView"));
    imageView_->setFixedSize(16, 16);
    imageView_->setTextFormat(Qt::PlainText);
    imageView_->hide();
    layout->addWidget(imageView_);

    auto* message = new ElidedLabel(bar);
    message->setObjectName(QStringLiteral("messageView"));
    message->setFont(TWKGraphics::mediumAppFontOfSize(12));
    // The text colour is fixed here and stays the same for every background kind.
    QPalette palette = message->palette();
    palette.setColor(QPalette::WindowText, TWKGraphics::sharedGraphics()->platformColorNamed("white"));
    message->setPalette(palette);
    message->setFullText(QStringLiteral(" "));
    messageView_ = message;
    layout->addWidget(messageView_, 1);

    auto* buttons = new QWidget(bar);
    buttons->setObjectName(QStringLiteral("buttonsStackView"));
    buttonsStackView_ = new QHBoxLayout(buttons);
    buttonsStackView_->setContentsMargins(0, 0, 0, 0);
    buttonsStackView_->setSpacing(4);
    layout->addWidget(buttons);

    // The spinner is in the row for every button kind, so it is laid out here and not left to the
    // first setButtonKind().
    spinner_ = new TWKMultiStatusView(buttons, false);
    spinner_->setObjectName(QStringLiteral("spinner"));
    spinner_->setFixedSize(16, 16);
    btnClose_ = makeButton("Close", "btn_close", buttons);
    btnAccount_ = makeButton("Account", "btn_account", buttons);
    btnLogs_ = makeButton("Logs", "btn_logs", buttons);
    connect(btnClose_, &QPushButton::clicked, this, [this] { close(btnClose_); });
    connect(btnAccount_, &QPushButton::clicked, this, [this] { account(btnAccount_); });
    connect(btnLogs_, &QPushButton::clicked, this, [this] { logs(btnLogs_); });
    buttonsStackView_->addWidget(spinner_);

    setView(bar);
}

TWKAlertBarView* TWKAlertBarVC::barView() { return static_cast<TWKAlertBarView*>(view()); }

// Does not load the view just to read the kind: before loading, the answer is 0, the kind a new
// view starts with. The cast is needed because barView() is not const.
int TWKAlertBarVC::bg() const { return isViewLoaded() ? const_cast<TWKAlertBarVC*>(this)->barView()->bg() : 0; }

void TWKAlertBarVC::setBg(int bg) { barView()->setBg(bg); }

void TWKAlertBarVC::setImage(std::optional<QIcon> image) {
    view();
    // QIcon has no equality operator, so cache keys are compared. Copies of one icon share a key;
    // the same picture loaded twice has two and counts as a change. Two absent images are equal.
    const bool same = image.has_value() == image_.has_value() && (!image || image->cacheKey() == image_->cacheKey());
    if (same) return;
    image_ = std::move(image);
    // The device pixel ratio gives a sharp picture: at a ratio of 2 the 16-point label gets up to
    // 32 pixels a side.
    if (image_) imageView_->setPixmap(image_->pixmap(imageView_->size(), imageView_->devicePixelRatioF()));
    else imageView_->clear();
    imageView_->setVisible(image_.has_value());
}

void TWKAlertBarVC::setMessage(std::optional<QString> message) {
    view();
    if (message == message_) return;
    message_ = std::move(message);
    static_cast<ElidedLabel*>(messageView_)->setFullText(message_ ? *message_ : QStringLiteral(" "));
}

// Empties the row and fills it again in a fixed order, whatever the previous kind was. Kind 9 is 1
// | 8 and shows the spinner, Close and Logs; a bit without a button, such as 2, adds nothing.
void TWKAlertBarVC::setButtonKind(int kind) {
    view();
    if (kind == buttonKind_) return;
    buttonKind_ = kind;
    while (QLayoutItem* item = buttonsStackView_->takeAt(0)) {
        // Taking an item out of a layout does not hide its widget, so a button no longer wanted
        // would stay visible at its old place. The spinner is spared because it goes straight back
        // in.
        if (QWidget* widget = item->widget(); widget != nullptr && widget != spinner_) widget->hide();
        // Deletes the layout's item alone; the button still belongs to its parent widget and can
        // be added again.
        delete item;
    }
    buttonsStackView_->addWidget(spinner_);
    const std::pair<int, TWKConsoleButton*> buttons[] = {
        {TWKAlertBarButtonClose, btnClose_}, {TWKAlertBarButtonAccount, btnAccount_}, {TWKAlertBarButtonLogs, btnLogs_}};
    for (const auto& [bit, button] : buttons) {
        if ((kind & bit) == 0) continue;
        buttonsStackView_->addWidget(button);
        button->show();
    }
}

// Resets the engine's error and leaves the strip itself as it is.
void TWKAlertBarVC::close(QObject*) { TWKConsoleEngine::shared().resetError(); }

void TWKAlertBarVC::account(QObject*) {
    // Without an account address the click does nothing.
    const std::optional<QUrl> url = TWKConsoleAppServices::shared().accountURL();
    if (!url) return;
    // The address carries the account's code hash: it is opened only over TLS and never logged.
    if (url->scheme() != QLatin1String("https")) {
        QVLog(8, "Account page URL refused: not https");
        return;
    }
    QDesktopServices::openUrl(*url);
}

void TWKAlertBarVC::logs(QObject* sender) { TWKConsoleAppServices::shared().showLog(sender); }
