/*
 * Links the user's account to a Kez account or unlinks it, and shows one of two stacked pages
 * depending on whether the shared TWKReg holds a linked account. The link and unlink handlers send
 * a request through TWKClient, and their replies hop to the main queue before a widget is touched.
 * A reply does not switch the page itself: the account record is reloaded after a short delay, and
 * update() follows TWKReg's notification while the pane is showing. Replies hold the pane by a
 * QPointer because it may be gone when they arrive.
 */
#include "TWKPrefsKezVC.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include "QVAlert.hpp"
#include "app/support/TWKWebPages.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKKeychain.hpp"
#include "core/TWKReg.hpp"
#include "crossproject_shared/TWKErrors.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/notifications.hpp"
#include "platform/paths.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace dur = platform::dur;

namespace {

constexpr char kKezDefaultsDomain[] = "com.dovrekzo.Kez";
constexpr char kKezStoredLoginKey[] = "storedlogin";
constexpr char kKezKeychainService[] = "Kez";
// The limit counts UTF-8 bytes, not characters: 256 bytes hold only 128 two-byte letters.
constexpr size_t kMaxKezLoginBytes = 256;
// Used both for errors the server lists in its reply and for a reply that lacks a needed field.
constexpr int64_t kTWKErrorKezLink = 20082;

// These reach the status view as plain ints through setGlyph, so the numbers matter and not just
// the names.
enum Glyph { kGlyphNone = 0, kGlyphSpinner = 1, kGlyphCheck = 2, kGlyphCross = 3 };

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    ui::setPlainText(label, text);
    return label;
}

// The account record refreshed a moment after an answer, whether or not the pane still exists.
void refreshRecordLater(QPointer<TWKPrefsKezVC> pane, std::function<void(TWKPrefsKezVC&)> first) {
    // The timer's context is the application and not the pane, so closing the pane does not cancel
    // the reload. The pane's own step runs before it, and only if the pane still exists and a step
    // was given.
    ui::singleShot(qApp, dur::TWKPrefsKezRefreshDelay, [pane, first = std::move(first)] {
        if (pane && first) first(*pane);
        TWKReg::sharedReg().reloadFromServerWithCB([](platform::ErrorPtr) {});
    });
}

}  // namespace

TWKPrefsKezVC::~TWKPrefsKezVC() = default;

// Gives nothing for a login that is missing, not a string, empty, too long, invalid UTF-8, made of
// spaces only or holding a control character. A login that passes is returned unchanged: spaces
// around or inside it are kept.
std::optional<std::string> TWKPrefsKezVC::storedKezLogin(const platform::Defaults& siblingDefaults) {
    std::optional<std::string> login = platform::json::asString(siblingDefaults.objectForKey(kKezStoredLoginKey));
    if (!login || login->empty() || login->size() > kMaxKezLoginBytes || !platform::utf8::isValid(*login))
        return std::nullopt;
    bool onlySpaces = true;
    for (size_t i = 0; i < login->size(); ++i) {
        // Without the cast, a signed char would make each byte from 0x80 up negative, and the test
        // for less than 0x20 would reject letters such as é (C3 A9).
        const auto c = static_cast<unsigned char>((*login)[i]);
        if (c < 0x20 || c == 0x7F) return std::nullopt;
        // C1 controls, U+0080..U+009F, are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < login->size()) {
            const auto next = static_cast<unsigned char>((*login)[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return std::nullopt;
        }
        if (c != ' ') onlySpaces = false;
    }
    if (onlySpaces) return std::nullopt;
    return login;
}

// The order in which the pages are added matters, because update() selects them by index: 0 for
// the form, 1 for the linked account.
void TWKPrefsKezVC::loadView() {
    auto* view = new QWidget;
    auto* outer = new QVBoxLayout(view);
    kezTabView_ = new QStackedWidget(view);
    kezTabView_->setObjectName("kezTabView");
    outer->addWidget(kezTabView_);

    // Page 0: the form.
    auto* form = new QWidget(kezTabView_);
    auto* formLayout = new QFormLayout(form);
    formLayout->addRow(plainLabel(QString(), form),
                       plainLabel(ui::localized("Link your Tarnwick account to a Kez account."), form));
    fieldUsername_ = new QLineEdit(form);
    fieldUsername_->setObjectName("fieldUsername");
    formLayout->addRow(plainLabel(ui::localized("Kez user name:"), form), fieldUsername_);
    fieldPW_ = new QLineEdit(form);
    fieldPW_->setObjectName("fieldPW");
    fieldPW_->setEchoMode(QLineEdit::Password);
    formLayout->addRow(plainLabel(ui::localized("Kez password:"), form), fieldPW_);
    auto* actions = new QWidget(form);
    auto* actionsLayout = new QHBoxLayout(actions);
    actionsLayout->setContentsMargins(0, 0, 0, 0);
    btnLogin_ = new QPushButton(ui::localized("Link Account"), actions);
    btnLogin_->setObjectName("btnLogin");
    spinner_ = new TWKMultiStatusView(actions);
    spinner_->setObjectName("spinner");
    spinner_->setGlyphStyle(1);
    spinner_->setFixedSize(16, 16);
    auto* import = new QPushButton(ui::localized("Import from Kez"), actions);
    import->setObjectName("btn_getLoginFromKez");
    actionsLayout->addWidget(btnLogin_);
    actionsLayout->addWidget(spinner_);
    actionsLayout->addStretch(1);
    actionsLayout->addWidget(import);
    formLayout->addRow(plainLabel(QString(), form), actions);
    auto* learn = new QPushButton(ui::localized("Learn about Kez"), form);
    learn->setObjectName("btn_learnAboutKez");
    learn->setFlat(true);
    formLayout->addRow(plainLabel(QString(), form), learn);
    kezTabView_->addWidget(form);

    // Page 1: the linked account.
    auto* linked = new QWidget(kezTabView_);
    auto* linkedLayout = new QFormLayout(linked);
    fieldLoggedInUsername_ = plainLabel(QString(), linked);
    fieldLoggedInUsername_->setObjectName("fieldLoggedInUsername");
    fieldLoggedInUsername_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    linkedLayout->addRow(plainLabel(ui::localized("Linked Kez account:"), linked), fieldLoggedInUsername_);
    btnUnlink_ = new QPushButton(ui::localized("Unlink"), linked);
    btnUnlink_->setObjectName("btnUnlink");
    linkedLayout->addRow(plainLabel(QString(), linked), btnUnlink_);
    kezTabView_->addWidget(linked);

    connect(btnLogin_, &QPushButton::clicked, this, [this] { btn_login(); });
    connect(import, &QPushButton::clicked, this, [this] { btn_getLoginFromKez(); });
    connect(learn, &QPushButton::clicked, this, [this] { btn_learnAboutKez(); });
    connect(btnUnlink_, &QPushButton::clicked, this, [this] { btn_unlink(); });
    outer->addStretch(1);
    setView(view);
}

void TWKPrefsKezVC::viewDidLoad() { update(); }

// The bridge listens to the shared TWKReg only while the pane is showing. The update() at the end
// picks up what changed while nothing was listening.
void TWKPrefsKezVC::viewWillAppear() {
    if (regBridge_ == nullptr) {
        regBridge_ = new ui::NotificationBridge(this);
        regBridge_->observe(platform::NotificationCenter::defaultCenter(), std::string(kTWKRegUpdatedNotification),
                            &TWKReg::sharedReg());
        connect(regBridge_, &ui::NotificationBridge::posted, this, [this] { update(); });
    }
    update();
}

void TWKPrefsKezVC::viewWillDisappear() {
    delete regBridge_;
    regBridge_ = nullptr;
}

// The page depends on the account ID and the label on the email, so a linked account without an
// email still shows the linked page, with an empty name.
void TWKPrefsKezVC::update() {
    TWKReg& reg = TWKReg::sharedReg();
    kezTabView_->setCurrentIndex(reg.linkedKezAccountID() ? 1 : 0);
    ui::setPlainText(fieldLoggedInUsername_, ui::qs(reg.linkedKezAccountEmail().value_or("")));
}

void TWKPrefsKezVC::setGlyph(int state) { spinner_->setState(state); }

// Needs two things in turn, the login from Kez's settings and then its password from the keychain.
// If either is missing an alert says which and the form is left as it was.
void TWKPrefsKezVC::btn_getLoginFromKez() {
    // Read only: a Defaults over the sibling's file is never written, so the file is never made.
    const platform::Defaults sibling(platform::paths::userDefaultsFile(kKezDefaultsDomain));
    const std::optional<std::string> login = storedKezLogin(sibling);
    if (!login) {
        QVRunAlertPanel(ui::localized("Not found").toStdString(), "{}", ui::localized("OK").toStdString(), std::nullopt,
                        std::nullopt,
                        ui::localized("Couldn't find Kez's settings. Kez may not be installed.").toStdString());
        return;
    }
    QVLog(2, "Found Kez username {}", QVLogSafe(*login));
    std::optional<std::string> password = TWKKeychain::sharedKeychain().passwordForService(kKezKeychainService, *login);
    if (!password) {
        // The message and the login are passed as arguments to a fixed format, so braces in a
        // login are shown as text.
        QVRunAlertPanel(ui::localized("Password not found").toStdString(), "{} {}", ui::localized("OK").toStdString(),
                        std::nullopt, std::nullopt,
                        ui::localized("Couldn't look up password for Kez user account").toStdString(), *login);
        return;
    }
    fieldUsername_->setText(QString::fromStdString(*login));
    fieldPW_->setText(QString::fromStdString(*password));
    // The secret lives on in the field only.
    std::fill(password->begin(), password->end(), '\0');
    // Clicking the button takes the same path as the user would, and does nothing while the button
    // is disabled.
    btnLogin_->click();
}

// The spinner shows from here until the reply, which ends in a check or a cross. A missing regcode
// is sent as an empty string.
void TWKPrefsKezVC::btn_login() {
    setGlyph(kGlyphSpinner);
    const std::string user = fieldUsername_->text().toStdString();
    const std::string pw = fieldPW_->text().toStdString();
    const std::string regcode = TWKReg::sharedReg().regcode().value_or("");
    TWKClient::sharedClient().linkKezAccountUsername(
        user, pw, regcode,
        [pane = QPointer<TWKPrefsKezVC>(this)](platform::ErrorPtr error, std::optional<platform::Value> reply) {
            // On the REST queue: the outcome, then one main-queue job.
            if (error == nullptr && reply) {
                const platform::Value* errors = platform::json::find(*reply, "errors");
                // A request that went through can still carry a list of errors, which is turned
                // into an error here so that it takes the failure path below. An empty list counts
                // as success.
                if (errors != nullptr && errors->is_array() && !errors->empty())
                    error = TWKErrors::errorWithCode(kTWKErrorKezLink, platform::json::dump(*errors));
            }
            std::optional<bool> loggedIn;
            bool complete = false;
            if (error == nullptr && reply) {
                // All three keys must be present, but only the value of kez_loggedin is read.
                complete = platform::json::find(*reply, "kez_loggedin") != nullptr &&
                           platform::json::find(*reply, "changed") != nullptr &&
                           platform::json::find(*reply, "linked") != nullptr;
                loggedIn = platform::json::asBool(*reply, "kez_loggedin");
            }
            // The job carries just the outcome, copied by value, so nothing of the reply is needed
            // on the main queue.
            platform::dispatch::mainQueue()->async([pane, error, complete, loggedIn] {
                if (error != nullptr) {
                    if (pane) pane->setGlyph(kGlyphCross);
                    return;
                }
                // A reply that is absent without an error also ends here, since complete then
                // keeps its initial false.
                if (!complete) {
                    QVLog(8, "errThis: {}",
                          TWKErrors::errorWithCode(kTWKErrorKezLink, "nil required param(s)")->localizedDescription());
                    if (pane) pane->setGlyph(kGlyphCross);
                    return;
                }
                // loggedIn is optional, so this catches a plain false as well as a value that
                // could not be read as a bool.
                if (loggedIn != true) {
                    if (pane) pane->setGlyph(kGlyphCross);
                    return;
                }
                if (pane) pane->setGlyph(kGlyphCheck);
                // The typed login and password stay in the form until the delay is over and are
                // cleared just before the record is reloaded.
                refreshRecordLater(pane, [](TWKPrefsKezVC& p) {
                    p.fieldUsername_->clear();
                    p.fieldPW_->clear();
                });
            });
        });
}

// The button is disabled until the reply arrives, so a second click cannot send a second request.
void TWKPrefsKezVC::btn_unlink() {
    btnUnlink_->setEnabled(false);
    const std::string regcode = TWKReg::sharedReg().regcode().value_or("");
    // The outcome is not examined: success or failure, the button is enabled again and the record
    // reloaded, and the reloaded record decides which page shows.
    TWKClient::sharedClient().unlinkKezAccountForCode(
        regcode, [pane = QPointer<TWKPrefsKezVC>(this)](platform::ErrorPtr, std::optional<platform::Value>) {
            platform::dispatch::mainQueue()->async([pane] {
                if (pane) pane->btnUnlink_->setEnabled(true);
                // The empty function means the pane has no step of its own before the reload.
                refreshRecordLater(pane, {});
            });
        });
}

void TWKPrefsKezVC::btn_learnAboutKez() { QDesktopServices::openUrl(TWKMakerWebURL("/kez")); }
