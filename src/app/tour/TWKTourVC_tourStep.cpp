/*
 * Builds a step's view from its table row and turns clicks into calls on the shared tour.
 * loadView() tests the row's part bits one after the other and makes widgets for those that are
 * set, so the outlets of the other parts stay null. Back and Continue just move the tour on, while
 * Finish and the switch to the full tour hide the bubble before they change any state. The
 * learn-more action stays within the step: it swaps widgets and then resizes the window around
 * them.
 */
#include "app/tour/TWKTourVC_tourStep.hpp"

#include <QtGui/QDesktopServices>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QVBoxLayout>

#include "app/TWKAppPrefs.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/support/TWKWebPages.hpp"
#include "app/tour/TWKTour.hpp"
#include "app/tour/TWKTourPager.hpp"
#include "console/TWKConsoleCells.hpp"
#include "console/TWKGraphics.hpp"
#include "platform/defaults.hpp"
#include "ui/Text.hpp"

namespace {

constexpr int kOnboardingCellStyle = 2;
constexpr int kTextWidth = 300;

QString text(std::string_view english) { return ui::localized(english); }

// Makes a wrapped label of fixed width, so that a longer translation adds height and not width.
// The content is set as plain text, so markup in it is not interpreted. The colour is looked up
// once, when the label is made.
QLabel* makeLabel(QWidget* parent, const char* name, const QString& content, const QFont& font) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    ui::setPlainText(label, content);
    label->setFont(font);
    label->setWordWrap(true);
    label->setFixedWidth(kTextWidth);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, TWKGraphics::sharedGraphics()->platformColorNamed("label"));
    label->setPalette(palette);
    return label;
}

// The connection types' tabs: one paragraph each.
struct LearnMorePage {
    std::string_view title;
    std::string_view text;
};
constexpr LearnMorePage kLearnMorePages[] = {
    {"VPN",
     "An OpenVPN tunnel carries all of your computer's traffic, encrypted, to the server. It is the most "
     "private choice and works for every application."},
    {"HTTP proxy",
     "Tarnwick sets the server as the system's HTTP proxy. Web browsers and other programs that follow the "
     "system proxy use it; others connect directly."},
    {"SOCKS",
     "Tarnwick sets the server as the system's SOCKS proxy. Programs that follow the system proxy send their "
     "connections through it, web traffic and more."},
};

}  // namespace

// The row is copied, but its string views still point at the characters of the row passed in, so
// those must outlive the controller; the step table's literals do.
TWKTourVC_tourStep::TWKTourVC_tourStep(const TWKTourStepRow& row, QObject* parent)
    : ui::ViewController(parent), row_(row) {
    setObjectName(QString::fromUtf8(row.identifier.data(), static_cast<qsizetype>(row.identifier.size())));
}

TWKTourVC_tourStep::~TWKTourVC_tourStep() = default;

// Makes a button in the tour's style and leaves the click connection and the layout to the caller.
// The object name is what finds a button that has no outlet.
TWKConsoleButton* TWKTourVC_tourStep::makeButton(QWidget* parent, const char* name, const char* title) {
    // Escaped so that an ampersand in a translated title shows as such and does not become a
    // keyboard shortcut.
    auto* button = new TWKConsoleButton(ui::escapeMnemonic(text(title)), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setConsoleCellStyle(kOnboardingCellStyle);
    button->setFont(ui::specFont(QStringLiteral("Lato"), 13));
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumSize(90, 28);
    return button;
}

// Adds the teaser and the hidden tabs to the same layout. A hidden widget takes no room in a
// layout, so the step starts at the teaser's height, and btnLearnMoreAboutConnectionTypes() can
// swap the two by visibility alone.
void TWKTourVC_tourStep::addLearnMore(QWidget* view, QVBoxLayout* layout) {
    fieldLearnMoreTitle_ = makeLabel(view, "fieldLearnMoreTitle", text("Not sure which to pick?"),
                                     ui::specFont(QStringLiteral("Lato"), 13, QFont::Bold));
    fieldLearnMoreLabel_ = makeLabel(view, "fieldLearnMoreLabel",
                                     text("Each type suits a different need. See what sets them apart."),
                                     ui::specFont(QStringLiteral("Lato"), 12));
    btnLearnMore_ = makeButton(view, "btnLearnMoreAboutConnectionTypes", "Learn more");
    connect(btnLearnMore_, &QPushButton::clicked, this, [this] { btnLearnMoreAboutConnectionTypes(); });
    tabViewLearnMore_ = new QTabWidget(view);
    tabViewLearnMore_->setObjectName(QStringLiteral("tabViewLearnMoreAboutConnectionTypes"));
    tabViewLearnMore_->setFixedWidth(kTextWidth);
    for (const LearnMorePage& page : kLearnMorePages) {
        auto* pane = new QWidget;
        auto* paneLayout = new QVBoxLayout(pane);
        QLabel* paragraph = makeLabel(pane, "fieldLearnMorePage", text(page.text), ui::specFont(QStringLiteral("Lato"), 12));
        // Narrower than makeLabel's width: 300 - 24 = 276, which leaves room for the pane's
        // margins inside the 300-wide tab view.
        paragraph->setFixedWidth(kTextWidth - 24);
        paneLayout->addWidget(paragraph);
        tabViewLearnMore_->addTab(pane, text(page.title));
    }
    tabViewLearnMore_->hide();
    layout->addWidget(fieldLearnMoreTitle_);
    layout->addWidget(fieldLearnMoreLabel_);
    layout->addWidget(btnLearnMore_, 0, Qt::AlignLeft);
    layout->addWidget(tabViewLearnMore_);
}

// Adds from top to bottom: title, text, optional extras, button row, page dots. The order of the
// tests below is the order on screen.
void TWKTourVC_tourStep::loadView() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("tourStepView"));
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(20, 18, 20, 12);
    layout->setSpacing(10);
    layout->addWidget(makeLabel(view, "fieldTitle", text(row_.title), ui::specFont(QStringLiteral("Lato"), 17, QFont::Bold)));
    layout->addWidget(makeLabel(view, "fieldText", text(row_.text), ui::specFont(QStringLiteral("Lato"), 13)));
    if (row_.parts & TWKTourStepLearnMore) addLearnMore(view, layout);
    if (row_.parts & TWKTourStepKez) {
        QPushButton* kez = makeButton(view, "btnLearnAboutKez", "Learn about Kez");
        connect(kez, &QPushButton::clicked, this, [this] { learnAboutKez(); });
        layout->addWidget(kez, 0, Qt::AlignLeft);
    }

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    if (row_.parts & TWKTourStepBack) {
        QPushButton* back = makeButton(view, "btnBack", "Back");
        connect(back, &QPushButton::clicked, this, [this] { btnBack(); });
        buttons->addWidget(back);
    }
    // The stretch keeps Back at the left edge and pushes the buttons added after it to the right;
    // without Back they still end up on the right.
    buttons->addStretch(1);
    const struct {
        uint32_t part;
        const char* name;
        TWKConsoleButton** outlet;
    } starts[] = {{TWKTourStepStartTour0, "btnStartTour0", &btnStartTour0_},
                  {TWKTourStepStartTour, "btnStartTour", &btnStartTour_}};
    // Both starts have the same title and action and differ in object name and outlet. For
    // whatsnew-0, with parts 18, the test 18 & 16 makes btnStartTour0, while 18 & 8 is zero and
    // leaves btnStartTour null.
    for (const auto& start : starts) {
        if ((row_.parts & start.part) == 0) continue;
        TWKConsoleButton* button = makeButton(view, start.name, "Take the full tour");
        connect(button, &QPushButton::clicked, this, [this] { btnSwitchToTour(); });
        *start.outlet = button;
        buttons->addWidget(button);
    }
    if (row_.parts & TWKTourStepContinue) {
        QPushButton* next = makeButton(view, "btnContinue", "Continue");
        connect(next, &QPushButton::clicked, this, [this] { btnContinue(); });
        buttons->addWidget(next);
    }
    if (row_.parts & TWKTourStepFinish) {
        QPushButton* finish = makeButton(view, "btnFinish", "Finish");
        connect(finish, &QPushButton::clicked, this, [this] { btnFinish(); });
        buttons->addWidget(finish);
    }
    layout->addLayout(buttons);
    if (row_.parts & TWKTourStepPager) {
        // The pager starts with zero pages; its count and current page are set from outside
        // through pager().
        pager_ = new TWKTourPager(view);
        pager_->setFixedHeight(12);
        layout->addWidget(pager_);
    }
    setView(view);
}

void TWKTourVC_tourStep::btnContinue() { TWKTour::sharedTour().next(); }

void TWKTourVC_tourStep::btnBack() { TWKTour::sharedTour().prev(); }

// The state is stored before the delegate is called, so code that runs from there already reads 2.
// Without a delegate the state is still stored, but nothing is started.
void TWKTourVC_tourStep::btnFinish() {
    TWKTour::sharedTour().hide();
    platform::Defaults::standard().setInteger(kTWKStateOnboardingState, 2);
    if (TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate()) delegate->finishOnboardingAndStartTarnwick();
}

void TWKTourVC_tourStep::btnSwitchToTour() {
    // Hidden while the kind and the step change, and shown again once the first step is in place.
    TWKTour& tour = TWKTour::sharedTour();
    tour.hide();
    tour.setTourKind(1);
    // Step 0 of what's new is step 0 here too: leave it first so that the tour's first step is built.
    tour.setStep(-1);
    tour.setStep(0);
    tour.show();
}

// Works on a step without the learn-more part too, as its pointers are then null and skipped.
// Showing the tabs again after the first click changes nothing.
void TWKTourVC_tourStep::btnLearnMoreAboutConnectionTypes() {
    if (tabViewLearnMore_ != nullptr) tabViewLearnMore_->show();
    for (QWidget* part : {static_cast<QWidget*>(btnLearnMore_), static_cast<QWidget*>(fieldLearnMoreTitle_),
                          static_cast<QWidget*>(fieldLearnMoreLabel_)}) {
        if (part != nullptr) part->hide();
    }
    // Asking for view() would build it, and a view that is not loaded has no window to resize.
    if (!isViewLoaded()) return;
    QWidget* window = view()->window();
    // A view without a parent is its own window. It is then not in the bubble, and there is
    // nothing around it to fit.
    if (window == nullptr || window == view()) return;
    // Keep the top-left corner, so that the bubble grows to the right and down from where it
    // stands.
    const QPoint topLeft = window->pos();
    // Showing and hiding only posts a layout request. Activating the layout handles it now;
    // otherwise adjustSize() could still work with the size from before the swap.
    if (window->layout() != nullptr) window->layout()->activate();
    window->adjustSize();
    window->move(topLeft);
}

void TWKTourVC_tourStep::learnAboutKez() { QDesktopServices::openUrl(TWKMakerWebURL("/kez")); }
