// The onboarding screens, the moves between them, how onboarding ends, and the animations.
#include "app/onboarding/TWKOnboardingVC.hpp"

#include <QtCore/QCoreApplication>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>

#include <algorithm>
#include <cmath>

#include "QVPDF.hpp"
#include "app/TWKAppPrefs.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/onboarding/TWKOnboardingBGView.hpp"
#include "app/onboarding/TWKOnboardingIconView.hpp"
#include "app/onboarding/TWKOnboardingWindow.hpp"
#include "app/tour/TWKTour.hpp"
#include "console/TWKConsoleCells.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "core/TWKReg.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"
#include "ui/YUp.hpp"

namespace {

constexpr int32_t kDebug = 1;
constexpr int kOnboardingCellStyle = 2;
constexpr int kGlyphStyleThin = 1;

// Kept leaves the status buttons as the previous screen set them.
enum class Kept { Kept, Shown, Hidden };

// One screen: its page and the parts several screens share (empty text, Kept or -1: not touched).
struct ScreenRow {
    // gotoScreen looks the row up by this value and also publishes it as shownScreen.
    TWKOnboardingScreen screen;
    std::string_view page;
    std::string_view loadingText;
    bool iconShown;
    Kept statusButtons;
    int spinnerState;
};

using Screen = TWKOnboardingScreen;

// Three screens share the "loading" page, so moving between them only changes its text, buttons
// and spinner. Each of these rows sets the buttons explicitly, so none inherits them from the
// screen before. A page name must match an identifier in loadView.
constexpr std::array<ScreenRow, 8> kScreens{{
    {Screen::UpdatingAccount, "loading", "Checking account…", true, Kept::Hidden, 1},
    {Screen::AllSet, "loading", "All set!", true, Kept::Hidden, 2},
    {Screen::CouldntContactServer, "loading", "Couldn’t contact server", true, Kept::Shown, 3},
    {Screen::Registration, "registration", "", true, Kept::Kept, 0},
    {Screen::Welcome, "welcome", "", false, Kept::Kept, 0},
    {Screen::CreateAccount, "newaccount", "", false, Kept::Kept, 0},
    {Screen::LookupAccount, "lookupaccount", "", false, Kept::Kept, 0},
    {Screen::SentEmail, "sentemail", "", false, Kept::Kept, -1},
}};

// The parent owns the label. Plain text format shows markup characters in a text literally instead
// of letting Qt guess at rich text.
QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, const QRect& frame, const QFont& font,
                  Qt::Alignment alignment = Qt::AlignCenter) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setGeometry(frame);
    label->setFont(font);
    label->setAlignment(alignment);
    label->setWordWrap(true);
    return label;
}

// The title is escaped so that an ampersand is shown and not taken as a shortcut mark. With
// autoDefault off the button does not become a dialog's default button when it gets the focus.
TWKConsoleButton* makeConsoleButton(QWidget* parent, const char* name, const QString& title, const QRect& frame) {
    auto* button = new TWKConsoleButton(ui::escapeMnemonic(title), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setConsoleCellStyle(kOnboardingCellStyle);
    button->setGeometry(frame);
    button->setFont(ui::specFont(QStringLiteral("Lato"), 14));
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A borderless button drawn as a link.
QPushButton* makeLinkButton(QWidget* parent, const char* name, const QString& title, const QRect& frame) {
    auto* button = new QPushButton(ui::escapeMnemonic(title), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setGeometry(frame);
    button->setCursor(Qt::PointingHandCursor);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, QColor(0x2f, 0x6f, 0xdf));
    button->setPalette(palette);
    return button;
}

// Shown only: clicks go through to what lies below (the create button sits under its glyph).
TWKMultiStatusView* makeGlyph(QWidget* parent, const char* name, const QRect& frame) {
    auto* glyph = new TWKMultiStatusView(parent);
    glyph->setObjectName(QString::fromLatin1(name));
    glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
    glyph->setGlyphStyle(kGlyphStyleThin);
    glyph->setGeometry(frame);
    return glyph;
}

QLineEdit* makeField(QWidget* parent, const char* name, const QString& placeholder, const QRect& frame) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(name));
    field->setPlaceholderText(placeholder);
    field->setGeometry(frame);
    return field;
}

// Hidden until an error shows.
QLabel* makeErrorLabel(QWidget* parent, const char* name, const QRect& frame) {
    // Keeps its frame while hidden, because the pages place their parts by fixed geometry and not
    // by a layout.
    QLabel* label = makeLabel(parent, name, QString(), frame, ui::specFont(QStringLiteral("Lato"), 13));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xd0, 0x30, 0x30));
    label->setPalette(palette);
    label->hide();
    return label;
}

// Titles share x, width and font, so a page chooses only the height at which its title sits.
QLabel* makeTitle(QWidget* parent, const char* name, const QString& text, int y) {
    return makeLabel(parent, name, text, QRect(60, y, 500, 40), ui::specFont(QStringLiteral("Lato"), 26, QFont::Light));
}

// The window's close button: a circle in "onboarding-bezel-fill" with a cross in "label".
class TWKOnboardingCloseButton : public QToolButton {
public:
    explicit TWKOnboardingCloseButton(QWidget* parent) : QToolButton(parent) {
        setObjectName(QStringLiteral("closeButton"));
        setFixedSize(14, 14);
        // A click on the button leaves the keyboard focus where it was, for example in a text
        // field.
        setFocusPolicy(Qt::NoFocus);
        setToolTip(ui::localized("Close"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        TWKGraphics* graphics = TWKGraphics::sharedGraphics();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(graphics->platformColorNamed("onboarding-bezel-stroke"), 1));
        painter.setBrush(graphics->platformColorNamed(isDown() ? "onboarding-bezel-down-fill" : "onboarding-bezel-fill"));
        // The 1 wide stroke runs along the edge of a 13 wide circle that starts at 0.5, so it
        // covers 0 to 14 and just fits the fixed size.
        painter.drawEllipse(QRectF(0.5, 0.5, 13, 13));
        painter.setPen(QPen(graphics->platformColorNamed("label"), 1.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(4.5, 4.5), QPointF(9.5, 9.5));
        painter.drawLine(QPointF(9.5, 4.5), QPointF(4.5, 9.5));
    }
};

// The letter of the sent-e-mail screen.
class TWKOnboardingLetterView : public QWidget {
public:
    explicit TWKOnboardingLetterView(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("img_sentemail_letter")); }

protected:
    void paintEvent(QPaintEvent*) override {
        const std::optional<TWKImage> image = TWKGraphics::platformImageNamed("onboarding-letter");
        // Without the image the view stays blank but keeps its place, so the animation still has
        // something to move.
        if (!image || image->pdf == nullptr) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        ui::YUp yUp(painter, height());
        image->pdf->drawPageNumber(1, QRectF(0, 0, width(), height()), std::nullopt, std::nullopt, &painter,
                                   kQVPDFFillModeFit);
    }
};

}  // namespace

// The callback may fire before the view is loaded; applyAnimation returns early in that case.
TWKOnboardingVC::TWKOnboardingVC(QObject* parent)
    : ui::ViewController(parent), animator_(std::make_unique<TWKOnboardingAnimator>([this] { applyAnimation(); })) {}

// Removing the layers can still call applyAnimation, so it happens while the members exist.
// Destroying the animator next stops its ticker, and no frame can reach a partly destroyed
// controller.
TWKOnboardingVC::~TWKOnboardingVC() {
    resetOpeningAnimation();
    animator_.reset();
}

std::any TWKOnboardingVC::valueForKey(std::string_view key) const {
    // Serves the value that gotoScreen announces with willChange and didChange. Other keys go to
    // the base class.
    if (key == "shownScreen") return shownScreen_;
    return platform::Observable::valueForKey(key);
}

// View

void TWKOnboardingVC::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("onboardingView"));
    root->setFixedSize(TWKOnboardingWindow::kSize);
    QPalette palette = root->palette();
    const QColor label = TWKGraphics::sharedGraphics()->platformColorNamed("label");
    palette.setColor(QPalette::WindowText, label);
    root->setPalette(palette);

    // The pages and the close button are children of bgView_, so its mask clips and hides them
    // too.
    bgView_ = new TWKOnboardingBGView(root);
    bgView_->setGeometry(QRect(QPoint(0, 0), TWKOnboardingWindow::kSize));
    tabView_ = new QStackedWidget(bgView_);
    tabView_->setObjectName(QStringLiteral("tabView"));
    tabView_->setGeometry(bgView_->rect());
    const std::array<std::pair<const char*, void (TWKOnboardingVC::*)(QWidget*)>, 6> pages{{
        {"loading", &TWKOnboardingVC::buildStatusPage},
        {"registration", &TWKOnboardingVC::buildRegistrationPage},
        {"welcome", &TWKOnboardingVC::buildWelcomePage},
        {"newaccount", &TWKOnboardingVC::buildCreateAccountPage},
        {"lookupaccount", &TWKOnboardingVC::buildLookupAccountPage},
        {"sentemail", &TWKOnboardingVC::buildSentEmailPage},
    }};
    // The identifier becomes the object name by which gotoScreen finds the page. The builders also
    // set the member pointers used further down, so the loop must run before any of those.
    for (const auto& [identifier, build] : pages) {
        auto* page = new QWidget;
        page->setObjectName(QString::fromLatin1(identifier));
        (this->*build)(page);
        // The stacked widget takes ownership and shows the first page added, so "loading" is
        // current until gotoScreen picks another.
        tabView_->addWidget(page);
    }

    closeButton_ = new TWKOnboardingCloseButton(bgView_);
    closeButton_->move(18, 18);
    // Keeps the button above tabView_, which fills the whole background and would otherwise take
    // its clicks.
    closeButton_->raise();
    connect(closeButton_, &QToolButton::clicked, this, [this] { closeOnboarding(); });

    // Above the background, not on it: it shows while the background is still masked away.
    iconView_ = new TWKOnboardingIconView(root);
    // 182 plus half the icon's side, 128, gives 310, the centre line of the labels and spinners as
    // well.
    iconView_->move(182, 28);

    spinnerLoading_->setState(TWKMultiStatusStateNone);
    spinnerCreate_->setState(TWKMultiStatusStateNone);

    auto* bridge = new ui::NotificationBridge(this);
    // Passing the shared registration as the sender limits this to notifications posted by that
    // object.
    bridge->observe(platform::NotificationCenter::defaultCenter(), std::string(kTWKRegUpdatedNotification),
                    &TWKReg::sharedReg());
    connect(bridge, &ui::NotificationBridge::posted, this, [this] { regUpdated(); });
    setView(root);
}

// The label starts empty because gotoScreen fills it from the row's loadingText. The two buttons
// start hidden and show only for a row with Kept::Shown, which is the one for
// CouldntContactServer.
void TWKOnboardingVC::buildStatusPage(QWidget* page) {
    labelLoading_ = makeLabel(page, "label_loading", QString(), QRect(110, 292, 400, 28),
                              ui::specFont(QStringLiteral("Lato"), 18, QFont::Light));
    spinnerLoading_ = makeGlyph(page, "spinner_loading", QRect(300, 326, 20, 20));
    btnTryAgain_ = makeConsoleButton(page, "btn_tryAgain", ui::localized("Try Again"), QRect(160, 366, 140, 34));
    btnQuitTarnwick_ = makeConsoleButton(page, "btn_quitTarnwick", ui::localized("Quit Tarnwick"), QRect(320, 366, 140, 34));
    btnTryAgain_->hide();
    btnQuitTarnwick_->hide();
    connect(btnTryAgain_, &QPushButton::clicked, this, [this] { tryAgain(); });
    connect(btnQuitTarnwick_, &QPushButton::clicked, this, [this] { quitTarnwick(); });
}

void TWKOnboardingVC::buildRegistrationPage(QWidget* page) {
    makeLabel(page, "label_registration", ui::localized("Is this your first time with Tarnwick?"), QRect(60, 298, 500, 28),
              ui::specFont(QStringLiteral("Lato"), 18, QFont::Light));
    auto* newUser = makeConsoleButton(page, "btn_newUser", ui::localized("I’m new"), QRect(120, 352, 180, 36));
    auto* usedBefore =
        makeConsoleButton(page, "btn_usedBefore", ui::localized("I’ve used Tarnwick before"), QRect(320, 352, 180, 36));
    // Both answers only change the screen; the controller keeps no record of which one was chosen.
    connect(newUser, &QPushButton::clicked, this, [this] { createAccount(); });
    connect(usedBefore, &QPushButton::clicked, this, [this] { lookupAccount(); });
}

void TWKOnboardingVC::buildWelcomePage(QWidget* page) {
    makeLabel(page, "label_welcome_title", ui::localized("Welcome to Tarnwick"), QRect(60, 96, 500, 44),
              ui::specFont(QStringLiteral("Lato"), 30, QFont::Light));
    makeLabel(page, "label_welcome_msg",
              ui::localized("Tarnwick routes your traffic directly, through a proxy, or through a VPN tunnel. "
                            "Take the tour to see how, or start right away."),
              QRect(110, 156, 400, 60), ui::specFont(QStringLiteral("Lato"), 14));
    auto* tour = makeConsoleButton(page, "btn_tour", ui::localized("Take the Tour"), QRect(120, 270, 180, 36));
    auto* whatsNew = makeConsoleButton(page, "btn_whatsNew", ui::localized("What’s New"), QRect(320, 270, 180, 36));
    auto* start = makeConsoleButton(page, "btn_startTarnwick", ui::localized("Start"), QRect(220, 330, 180, 36));
    // The handlers below pass the same numbers to takeTour as literals, so change a tag and its
    // handler together.
    tour->setProperty("tag", 1);
    whatsNew->setProperty("tag", 2);
    connect(tour, &QPushButton::clicked, this, [this] { takeTour(1); });
    connect(whatsNew, &QPushButton::clicked, this, [this] { takeTour(2); });
    connect(start, &QPushButton::clicked, this, [this] { startTarnwick(); });
}

void TWKOnboardingVC::buildCreateAccountPage(QWidget* page) {
    makeTitle(page, "label_createAccount_title", ui::localized("Create your account"), 40);
    fieldCreateEmail_ = makeField(page, "field_createAccount_email", ui::localized("Email address"), QRect(160, 96, 300, 28));
    fieldCreateFirst_ = makeField(page, "field_createAccount_first", ui::localized("First name"), QRect(160, 132, 145, 28));
    fieldCreateLast_ = makeField(page, "field_createAccount_last", ui::localized("Last name"), QRect(315, 132, 145, 28));
    popupCountry_ = new QComboBox(page);
    popupCountry_->setObjectName(QStringLiteral("popup_createAccount_country"));
    popupCountry_->setGeometry(160, 168, 300, 28);
    popupCountry_->setPlaceholderText(ui::localized("Choose your country"));
    // Filled before the signals are connected, so an index change during filling can't call a
    // handler that needs the widgets created further down.
    fillCountryPopUp();
    btnAccept_ = new QCheckBox(ui::escapeMnemonic(ui::localized("I accept the")), page);
    btnAccept_->setObjectName(QStringLiteral("btn_createAccount_accept"));
    btnAccept_->setGeometry(160, 206, 110, 24);
    // The box shrinks to its translated text, so the link can follow directly. If it came out 96
    // wide, the link would start at 160 + 96 + 2 = 258.
    btnAccept_->adjustSize();
    auto* agreement = makeLinkButton(page, "btn_createAccount_agreement", ui::localized("User Agreement"),
                                     QRect(160 + btnAccept_->width() + 2, 204, 120, 28));
    agreement->adjustSize();
    fieldCreateError_ = makeErrorLabel(page, "field_createAccount_error", QRect(80, 238, 460, 40));
    btnCreateLookUp_ = makeLinkButton(page, "btn_createAccount_lookUp", ui::localized("Look Up Account"),
                                      QRect(235, 280, 150, 26));
    // Hidden at first; a click on it takes the same route to the lookup as the registration page.
    btnCreateLookUp_->hide();
    btnCreate_ = makeConsoleButton(page, "btn_createAccount_create", ui::localized("Create Account"), QRect(220, 322, 180, 36));
    // Starts disabled because the fields are empty. The edit and option handlers connected below
    // are the places where input on this page is looked at again.
    btnCreate_->setEnabled(false);
    // Centred on the create button: both have their middle at (310, 340). It is created after the
    // button and so lies on top, but lets clicks through.
    spinnerCreate_ = makeGlyph(page, "spinner_createAccount", QRect(300, 330, 20, 20));
    auto* back = makeLinkButton(page, "btn_createAccount_back", ui::localized("Back"), QRect(30, 392, 80, 28));

    for (QLineEdit* field : {fieldCreateEmail_, fieldCreateFirst_, fieldCreateLast_}) {
        // textEdited fires for typing only, so text set by the program does not reach this
        // handler.
        connect(field, &QLineEdit::textEdited, this, [this] { updateCreateAccountButtonEnabled(); });
    }
    connect(btnAccept_, &QCheckBox::toggled, this, [this] { changeCreateAccountOptions(); });
    connect(popupCountry_, &QComboBox::currentIndexChanged, this, [this] { changeCreateAccountOptions(); });
    connect(agreement, &QPushButton::clicked, this, [this] { showUserAgreement(); });
    connect(btnCreateLookUp_, &QPushButton::clicked, this, [this] { lookupAccount(); });
    connect(btnCreate_, &QPushButton::clicked, this, [this] { createAccountGo(); });
    connect(back, &QPushButton::clicked, this, [this] { cancelCreateAccount(); });
}

void TWKOnboardingVC::buildLookupAccountPage(QWidget* page) {
    makeTitle(page, "label_lookupAccount_title", ui::localized("Find your account"), 60);
    makeLabel(page, "label_lookupAccount_msg",
              ui::localized("Enter the email address you used with Tarnwick. We’ll send you a link to sign in."),
              QRect(110, 108, 400, 44), ui::specFont(QStringLiteral("Lato"), 14));
    fieldLookupEmail_ = makeField(page, "field_lookupAccount_email", ui::localized("Email address"), QRect(160, 166, 300, 28));
    fieldLookupError_ = makeErrorLabel(page, "field_lookupAccount_error", QRect(80, 204, 460, 30));
    btnLookupLookUp_ = makeConsoleButton(page, "btn_lookupAccount_lookUp", ui::localized("Look Up"), QRect(220, 250, 180, 36));
    // Disabled until the edit handler below decides otherwise, as on the create page.
    btnLookupLookUp_->setEnabled(false);
    // Starts 10 to the right of the button, which ends at 220 + 180 = 400, so here the glyph does
    // not cover it.
    spinnerLookup_ = makeGlyph(page, "spinner_lookupAccount_checking", QRect(410, 258, 20, 20));
    auto* back = makeLinkButton(page, "btn_lookupAccount_back", ui::localized("Back"), QRect(30, 392, 80, 28));
    connect(fieldLookupEmail_, &QLineEdit::textEdited, this, [this] { updateLookupAccountButtonEnabled(); });
    connect(btnLookupLookUp_, &QPushButton::clicked, this, [this] { lookupAccountGo(); });
    // Both Back links share this handler, which returns to the registration screen whichever page
    // it came from.
    connect(back, &QPushButton::clicked, this, [this] { cancelCreateAccount(); });
}

void TWKOnboardingVC::buildSentEmailPage(QWidget* page) {
    letter_ = new TWKOnboardingLetterView(page);
    letter_->setGeometry(230, 56, 160, 120);
    // The fixed base for the letter's offset. Adding the offset to the current x instead would
    // pile up from frame to frame.
    letterRestingX_ = letter_->x();
    // One container lets a single opacity effect fade the title and the message together. Their
    // frames are relative to it, so the title at (0, 0) sits at (60, 196) on the page.
    faders_ = new QWidget(page);
    faders_->setObjectName(QStringLiteral("view_sentemail_faders"));
    faders_->setGeometry(60, 196, 500, 180);
    makeLabel(faders_, "label_sentemail_title", ui::localized("Check your email"), QRect(0, 0, 500, 40),
              ui::specFont(QStringLiteral("Lato"), 26, QFont::Light));
    labelSentEmailMsg_ = makeLabel(faders_, "label_sentemail_msg", QString(), QRect(20, 52, 460, 80),
                                   ui::specFont(QStringLiteral("Lato"), 14));
    fadersEffect_ = new QGraphicsOpacityEffect(faders_);
    fadersEffect_->setOpacity(1);
    // The widget takes ownership of the effect; fadersEffect_ only refers to it.
    faders_->setGraphicsEffect(fadersEffect_);
}

QString TWKOnboardingVC::selectedPageIdentifier() {
    // Loads the view if needed, since tabView_ exists only after loadView.
    view();
    QWidget* page = tabView_->currentWidget();
    return page != nullptr ? page->objectName() : QString();
}

TWKOnboardingWindow* TWKOnboardingVC::onboardingWindow() const {
    // Unlike selectedPageIdentifier this does not load the view. The result is also null while the
    // view sits in a top-level widget of another type, so callers must check it.
    if (!isViewLoaded() || bgView_ == nullptr) return nullptr;
    return qobject_cast<TWKOnboardingWindow*>(bgView_->window());
}

// Screens

void TWKOnboardingVC::gotoScreen(TWKOnboardingScreen screen) {
    // A screen without a row is ignored, and the current one stays.
    const auto found = std::find_if(kScreens.begin(), kScreens.end(), [screen](const ScreenRow& r) { return r.screen == screen; });
    if (found == kScreens.end()) return;
    const ScreenRow& row = *found;
    view();
    const auto value = static_cast<int32_t>(row.screen);
    // Asking for the screen already shown does nothing at all, so its animation does not start
    // again and observers hear nothing.
    if (shownScreen_ == value) return;
    willChange("shownScreen");
    // Set before the widgets change. Observers that wait for didChange find the page, text,
    // buttons and spinner already updated.
    shownScreen_ = value;
    for (int i = 0; i < tabView_->count(); ++i) {
        if (tabView_->widget(i)->objectName() == ui::qs(row.page)) tabView_->setCurrentIndex(i);
    }
    if (!row.loadingText.empty()) labelLoading_->setText(ui::localized(row.loadingText));
    // Starts once the page is current. The flag is set only during a call of
    // gotoSentEmailAnimate(true).
    if (row.screen == Screen::SentEmail && sentEmailAnimates_) startSentEmailAnimation();
    iconView_->setVisible(row.iconShown);
    // Rows with Kept are not on the "loading" page, so the buttons' state does not show there.
    if (row.statusButtons != Kept::Kept) {
        btnTryAgain_->setVisible(row.statusButtons == Kept::Shown);
        btnQuitTarnwick_->setVisible(row.statusButtons == Kept::Shown);
    }
    // -1 leaves the spinner alone, while 0 is a real state and gets applied.
    if (row.spinnerState >= 0) setGlyph(spinnerLoading_, row.spinnerState);
    didChange("shownScreen");
}

void TWKOnboardingVC::gotoUpdatingAccount() { gotoScreen(Screen::UpdatingAccount); }
void TWKOnboardingVC::gotoAllSet() { gotoScreen(Screen::AllSet); }
void TWKOnboardingVC::gotoCouldntContactServer() { gotoScreen(Screen::CouldntContactServer); }
void TWKOnboardingVC::gotoRegistration() { gotoScreen(Screen::Registration); }
void TWKOnboardingVC::gotoWelcome() { gotoScreen(Screen::Welcome); }
void TWKOnboardingVC::gotoCreateAccount() { gotoScreen(Screen::CreateAccount); }
void TWKOnboardingVC::gotoLookupAccount() { gotoScreen(Screen::LookupAccount); }

// The flag carries the choice through gotoScreen, which takes only the screen. It is cleared
// afterwards so that a later plain gotoScreen shows the page without motion.
void TWKOnboardingVC::gotoSentEmailAnimate(bool animate) {
    sentEmailAnimates_ = animate;
    gotoScreen(Screen::SentEmail);
    sentEmailAnimates_ = false;
}

void TWKOnboardingVC::setGlyph(TWKMultiStatusView* view, int state) {
    // The observer hears of the change before the view does and is told whether this is the main
    // thread.
    if (glyphObserver_) glyphObserver_(view, state, platform::dispatch::isMainThread());
    view->setState(state);
}

// Actions

void TWKOnboardingVC::startTarnwick() {
    // Stored before the delegate is called, so the state is kept even when there is no delegate.
    platform::Defaults::standard().setInteger(kTWKStateOnboardingState, 2);
    if (TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate()) delegate->finishOnboardingAndStartTarnwick();
}

// Tags 1 and 2 select the kinds of the same number, and any other tag gives 0. Kind and step are
// set before show(), so the tour opens at its first step, 0, with the right kind.
void TWKOnboardingVC::takeTour(int tag) {
    const int32_t kind = tag == 1 ? 1 : tag == 2 ? 2 : 0;
    TWKTour& tour = TWKTour::sharedTour();
    tour.setTourKind(kind);
    tour.setStep(0);
    if (TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate()) delegate->finishOnboardingAndStartTarnwick();
    // Runs after onboarding has been finished. tour refers to the shared object and nothing of
    // this controller is used after the delegate call.
    tour.show();
}

void TWKOnboardingVC::quitTarnwick() {
    if (TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate()) delegate->terminate(TWKTerminationSource::User);
}

void TWKOnboardingVC::createAccount() { gotoCreateAccount(); }

// Only changes the screen; nothing here clears the fields, so typed text stays in them.
void TWKOnboardingVC::cancelCreateAccount() { gotoRegistration(); }

void TWKOnboardingVC::closeOnboarding() {
    // Closing on the welcome page counts as pressing Start. On other pages a running app only
    // loses this window, while an app that isn't running yet is terminated as if the user had
    // quit. Without a delegate these pages do nothing.
    if (selectedPageIdentifier() == QStringLiteral("welcome")) {
        startTarnwick();
        return;
    }
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    if (delegate == nullptr) return;
    if (delegate->appState() == TWKAppStateRunning) {
        delegate->closeOnboarding();
    } else {
        delegate->terminate(TWKTerminationSource::User);
    }
}

// Leaves the screen as it is; a registration change is only logged.
void TWKOnboardingVC::regUpdated() { QVLog(kDebug, "Onboarding notified of change to registration"); }

// Animations

void TWKOnboardingVC::startOpeningAnimation() {
    view();
    // Half the width is the mask's starting corner radius: 300 for a width of 600. maskRegion then
    // limits it to half the mask's shorter side, so the ends start out fully round.
    animator_->addOpening(bgView_->width() / 2.0);
    // The application as context: closing the window does not cancel the end step.
    ui::singleShot(qApp, platform::dur::TWKOnboardingOpeningEndStep,
                   [this, alive = std::weak_ptr<char>(alive_)] {
                       // The timer may outlive this controller, so `this` must not be touched
                       // before the weak pointer shows that alive_ still exists.
                       if (!alive.expired()) endOpeningAnimation();
                   });
}

void TWKOnboardingVC::endOpeningAnimation() {
    // From here on setMaskShape returns early, so animation frames still to come can't clip or
    // hide the background again.
    bgView_->removeMask();
    TWKOnboardingWindow* window = onboardingWindow();
    if (window == nullptr) return;
    window->setHasShadow(false);
    // The shadow comes back in a later turn of the main queue, not in this call. The window may be
    // gone by then, which is why a QPointer is captured.
    platform::dispatch::mainQueue()->async([window = QPointer<TWKOnboardingWindow>(window)] {
        if (window != nullptr) window->setHasShadow(true);
    });
}

// The short group uses the same layers and keys as the long one, so it replaces animations still
// running and needs no reset first. It ends 0.14 + 0.06 = 0.2 s after the call, where the long one
// takes 1.015 + 0.435 = 1.45 s.
void TWKOnboardingVC::concludeOpeningAnimation() {
    view();
    animator_->addOpeningShort(bgView_->width() / 2.0);
}

void TWKOnboardingVC::resetOpeningAnimation() {
    // Lets the method be called when the animator is already gone.
    if (animator_ == nullptr) return;
    animator_->removeAll("icon");
    // With no animation left the mask presents scale 1 and radius 0, the full bounds.
    animator_->removeAll("mask");
}

// The letter starts at x = 230 - 400 = -170; being 160 wide, it lies wholly left of the page. It
// reaches 230 after 0.7 s, and the title and message then fade in until 1.0 s.
void TWKOnboardingVC::startSentEmailAnimation() {
    view();
    animator_->addSentEmail();
}

void TWKOnboardingVC::resetSentEmailAnimation() {}

// Runs for every frame and every change of the animations, and reads all four layers each time.
// Layers without animations give their model values, so the parts not in motion are set to their
// resting state.
void TWKOnboardingVC::applyAnimation() {
    if (!isViewLoaded()) return;
    const TWKOnboardingAnimator& a = *animator_;
    // Changes only how the icon is painted; whether it is visible at all is up to gotoScreen.
    iconView_->setPresentation(a.presented("icon", "opacity"), a.presented("icon", "transform"));
    bgView_->setMaskShape(a.presented("mask", "transform"), a.presented("mask", "cornerRadius"));
    // Rounded before the cast, because the cast alone cuts toward zero: -0.6 becomes -1 and not 0.
    letter_->move(letterRestingX_ + static_cast<int>(std::lround(a.presented("letter", "transform"))), letter_->y());
    fadersEffect_->setOpacity(a.presented("faders", "opacity"));
}
