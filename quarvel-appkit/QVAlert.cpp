/*
 * Shows modal alerts with up to three buttons and reports which one was pressed. The free
 * functions build a QVAlertRequest and pass it to QVAlertPresenter::current(), which is the Qt
 * dialog unless an override is installed. A presenter answers 1, 0 or -1; QVRunAlertPanelText
 * returns that as it is, while the callback functions turn it into a button index. The calls block
 * until the answer is there, so a callback has run by the time they return.
 */
#include "QVAlert.hpp"

#include <QtCore/QPointer>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/console.hpp"
#include "platform/dispatch.hpp"
#include "ui/Text.hpp"

namespace {

// Qt widgets may be used on the GUI thread alone. The callers check before they choose a
// presenter, so a call from another thread aborts even under an override.
void requireMainThread() {
    if (!platform::dispatch::isMainThread()) {
        std::fputs("QVAlert: modal alerts run on the main thread\n", stderr);
        std::abort();
    }
}

// Plain-text alert that ends only through one of its buttons.
class AlertDialog : public QDialog {
public:
    explicit AlertDialog(const QVAlertRequest& request) {
        // CustomizeWindowHint turns off the default title bar hints, so the close button stays
        // away and the title has to be asked for.
        setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) &
                       ~(Qt::WindowCloseButtonHint | Qt::WindowContextHelpButtonHint));
        setWindowModality(Qt::ApplicationModal);
        auto* layout = new QVBoxLayout(this);
        auto* title = new QLabel(this);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        title->setObjectName(QStringLiteral("alertTitle"));
        ui::setPlainText(title, request.title);
        layout->addWidget(title);
        auto* message = new QLabel(this);
        message->setObjectName(QStringLiteral("alertMessage"));
        message->setWordWrap(true);
        ui::setPlainText(message, request.message);
        layout->addWidget(message);
        if (request.accessoryView != nullptr) {
            accessory_ = request.accessoryView;
            // The accessory is borrowed. Its parent and visibility are noted before setParent
            // changes both. isVisibleTo asks whether it is shown within its parent, which holds
            // even while the parent itself is hidden.
            accessoryParent_ = accessory_->parentWidget();
            accessoryWasVisible_ = accessory_->isVisibleTo(accessoryParent_ ? accessoryParent_.data() : accessory_.data());
            accessory_->setParent(this);
            layout->addWidget(accessory_);
            // setParent hides a widget, so it must be shown again.
            accessory_->show();
        }
        auto* box = new QDialogButtonBox(this);
        if (request.defaultTitle) {
            // An ampersand in a Qt button text marks a shortcut letter, so titles are escaped to
            // appear literally.
            QPushButton* button = box->addButton(ui::escapeMnemonic(*request.defaultTitle), QDialogButtonBox::AcceptRole);
            button->setDefault(true);
            button->setAutoDefault(true);
            // The codes given to done() come back from exec() and are the presenter's answers: 1
            // default, 0 alternate, -1 other.
            connect(button, &QPushButton::clicked, this, [this] { done(1); });
        }
        if (request.alternateTitle) {
            hasAlternate_ = true;
            QPushButton* button = box->addButton(ui::escapeMnemonic(*request.alternateTitle), QDialogButtonBox::RejectRole);
            button->setAutoDefault(false);
            connect(button, &QPushButton::clicked, this, [this] { done(0); });
        }
        if (request.otherTitle) {
            QPushButton* button = box->addButton(ui::escapeMnemonic(*request.otherTitle), QDialogButtonBox::ActionRole);
            button->setAutoDefault(false);
            connect(button, &QPushButton::clicked, this, [this] { done(-1); });
        }
        layout->addWidget(box);
    }

    // Runs before QObject deletes the dialog's children, so the borrowed accessory is not deleted
    // with them.
    ~AlertDialog() override { giveBackAccessory(); }

    // Called by runModal and again by the destructor; the cleared pointer makes the second call do
    // nothing. It is also empty if the accessory was deleted while the alert was open.
    void giveBackAccessory() {
        if (accessory_ == nullptr) return;
        accessory_->hide();
        accessory_->setParent(accessoryParent_);
        // Without a parent, show() would open the accessory as a window of its own.
        if (accessoryParent_ != nullptr && accessoryWasVisible_) accessory_->show();
        accessory_ = nullptr;
    }

    // QDialog calls this for the Escape key. It counts as the alternate button; an alert without
    // one stays open.
    void reject() override {
        if (hasAlternate_) done(0);
    }

protected:
    // Refuses close requests from the window system, which carry no button choice.
    void closeEvent(QCloseEvent* event) override { event->ignore(); }

private:
    bool hasAlternate_ = false;
    QPointer<QWidget> accessory_;
    QPointer<QWidget> accessoryParent_;
    bool accessoryWasVisible_ = false;
};

class DialogPresenter : public QVAlertPresenter {
public:
    int runModal(const QVAlertRequest& request) override {
        AlertDialog dialog(request);
        // Runs a nested event loop, so other events of the application are still handled while the
        // alert is up.
        const int response = dialog.exec();
        dialog.giveBackAccessory();
        return response;
    }
};

// Not owned: the ScopedOverride that installed the presenter keeps it alive. Null selects the
// dialog.
std::atomic<QVAlertPresenter*> gOverride{nullptr};

// A missing title means no button: with two titles, index 2 gives none. An empty title still makes
// a button.
std::optional<QString> titleAt(const std::vector<std::string>& titles, size_t index) {
    if (index >= titles.size()) return std::nullopt;
    return ui::qs(titles[index]);
}

std::optional<QString> optionalText(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return ui::qs(*text);
}

}  // namespace

// The mutex guards response_ and requests_, so another thread may change the answer or read the
// requests while alerts run.
class QVAlertPresenter::ScopedOverride::Scripted : public QVAlertPresenter {
public:
    explicit Scripted(int response) : response_(response) {}
    int runModal(const QVAlertRequest& request) override {
        std::lock_guard guard(mutex_);
        requests_.push_back(request);
        return response_;
    }
    mutable std::mutex mutex_;
    int response_;
    std::vector<QVAlertRequest> requests_;
};

QVAlertPresenter& QVAlertPresenter::current() {
    if (QVAlertPresenter* scripted = gOverride.load()) return *scripted;
    static DialogPresenter dialog;
    return dialog;
}

// scripted_ is declared before previous_, so the presenter exists when the exchange publishes it.
// The old pointer is kept so that overrides can nest.
QVAlertPresenter::ScopedOverride::ScopedOverride(int response)
    : scripted_(std::make_unique<Scripted>(response)), previous_(gOverride.exchange(scripted_.get())) {}

// The body runs before scripted_ is freed, so the global pointer moves off it in time. Nested
// overrides must end in reverse order of creation.
QVAlertPresenter::ScopedOverride::~ScopedOverride() { gOverride.store(previous_); }

void QVAlertPresenter::ScopedOverride::setResponse(int response) {
    std::lock_guard guard(scripted_->mutex_);
    scripted_->response_ = response;
}

std::vector<QVAlertRequest> QVAlertPresenter::ScopedOverride::requests() const {
    std::lock_guard guard(scripted_->mutex_);
    return scripted_->requests_;
}

// An absent title leaves its button out, with no fallback to "OK" here. At least one must be
// given, since the dialog ends through a button.
int QVRunAlertPanelText(std::string_view title, std::string_view message, std::optional<std::string_view> defaultTitle,
                        std::optional<std::string_view> alternateTitle, std::optional<std::string_view> otherTitle) {
    requireMainThread();
    QVAlertRequest request;
    request.title = ui::qs(title);
    request.message = ui::qs(message);
    request.defaultTitle = optionalText(defaultTitle);
    request.alternateTitle = optionalText(alternateTitle);
    request.otherTitle = optionalText(otherTitle);
    return QVAlertPresenter::current().runModal(request);
}

void QVAlertBlockWithConf(std::string_view title, std::string_view message, const std::vector<std::string>& buttonTitles,
                          std::function<void(int64_t)> cb, const QVAlertConf* conf) {
    requireMainThread();
    QVAlertRequest request;
    request.title = ui::qs(title);
    request.message = ui::qs(message);
    if (buttonTitles.empty()) {
        request.defaultTitle = ui::localized("OK");
    } else {
        // Titles after the third are ignored.
        request.defaultTitle = titleAt(buttonTitles, 0);
        request.alternateTitle = titleAt(buttonTitles, 1);
        request.otherTitle = titleAt(buttonTitles, 2);
    }
    if (conf != nullptr) request.accessoryView = conf->accessoryView;
    const int response = QVAlertPresenter::current().runModal(request);
    // Turns the answer into an index into buttonTitles: 1 becomes 0, 0 becomes 1 and -1 becomes 2.
    // Any other answer an override gives counts as the first button.
    if (cb) cb(response == -1 ? 2 : response == 0 ? 1 : 0);
}

void QVAlertBlock(std::string_view title, std::string_view message, const std::vector<std::string>& buttonTitles,
                  std::function<void(int64_t)> cb) {
    QVAlertBlockWithConf(title, message, buttonTitles, std::move(cb), nullptr);
}

void QVAlert(std::string_view title, std::string_view message) {
    QVAlertBlockWithConf(title, message, {}, nullptr, nullptr);
}

void QVAlertDelegate(std::string_view title, std::string_view message, const std::vector<std::string>& buttonTitles) {
    // The index is dropped: the caller never learns which button was pressed, and a log line is
    // written once the alert has closed.
    QVAlertBlockWithConf(title, message, buttonTitles,
                         [](int64_t) { platform::console::log("QVAlertDelegate() not fully supported on Mac."); }, nullptr);
}
