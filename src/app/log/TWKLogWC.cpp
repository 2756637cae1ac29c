/*
 * Builds the log window in code: a level pop-up and three buttons in a fixed-height row, with the
 * buttons passed on to the content controller. loadWindow has to make the pop-up before
 * windowDidLoad fills it with one dot image per tag. The stored minimum level is the state both
 * directions share: a choice in the menu writes it, and an observation of the same key brings
 * changes made elsewhere back into the menu. registerLogScenes ties the window and its content
 * together under the name "Log".
 */
#include "app/log/TWKLogWC.hpp"

#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include "app/TWKAppPrefs.hpp"
#include "app/log/TWKLogVC.hpp"
#include "app/log/TWKStatusBallView.hpp"
#include "platform/defaults.hpp"
#include "ui/Bridge.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"

QImage TWKLogLevelDotsImage(int tag, qreal devicePixelRatio) {
    int first = 0;
    switch (tag) {
        case 1: first = 1; break;
        case 2: first = 2; break;
        case 4: first = 3; break;
        default: return {};
    }
    // The dots run from kind first up to kind 4. Tag 4 gives first = 3 and so 2 dots, kinds 3 and
    // 4; the width is 10 * 2 - 2 = 18 points, as no gap follows the last dot. At a ratio of 2 the
    // image has 36 × 16 pixels.
    const int dots = 5 - first;
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
    const QSizeF points(10.0 * dots - 2, 8);
    QImage image((points * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    // Set before the painter is opened, so that the drawing below works in points and not in
    // pixels.
    image.setDevicePixelRatio(ratio);
    // A new QImage holds uninitialised pixels, which would show between the dots.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    for (int n = 0; n < dots; ++n) TWKStatusBallView::paintDot(painter, QRectF(10.0 * n, 0, 8, 8), first + n);
    return image;
}

TWKLogWC::TWKLogWC(QObject* parent) : ui::WindowController(parent) {}

void TWKLogWC::loadWindow() {
    auto* window = new QWidget;
    window->setObjectName(QStringLiteral("logWindow"));
    window->setWindowTitle(ui::localized("Tarnwick Log"));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new QWidget(window);
    bar->setObjectName(QStringLiteral("logButtons"));
    bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    displayMenu_ = new QComboBox(bar);
    displayMenu_->setObjectName(QStringLiteral("displayMenu"));
    displayMenu_->setToolTip(ui::localized("Lowest level shown"));
    auto* clearButton = new QPushButton(ui::localized("Clear"), bar);
    clearButton->setObjectName(QStringLiteral("clear"));
    auto* exportButton = new QPushButton(ui::localized("Export…"), bar);
    exportButton->setObjectName(QStringLiteral("export"));
    auto* deleteButton = new QPushButton(ui::localized("Delete All"), bar);
    deleteButton->setObjectName(QStringLiteral("deleteAll"));
    for (QPushButton* button : {clearButton, exportButton, deleteButton}) button->setAutoDefault(false);
    connect(clearButton, &QPushButton::clicked, this, [this] { clear(); });
    connect(exportButton, &QPushButton::clicked, this, [this] { exportLog(); });
    connect(deleteButton, &QPushButton::clicked, this, [this] { deleteAll(); });
    row->addWidget(displayMenu_);
    row->addStretch(1);
    row->addWidget(clearButton);
    row->addWidget(exportButton);
    row->addWidget(deleteButton);
    layout->addWidget(bar);
    window->resize(760, 520);
    setWindow(window);
}

void TWKLogWC::windowDidLoad() {
    displayMenu_->clear();
    const qreal ratio = displayMenu_->devicePixelRatioF();
    // The size of the widest image, the four dots of tag 1. A smaller icon size would scale that
    // one down.
    displayMenu_->setIconSize(QSize(38, 8));
    for (int tag : {1, 2, 4}) {
        displayMenu_->addItem(QIcon(QPixmap::fromImage(TWKLogLevelDotsImage(tag, ratio))), QString(), tag);
    }
    selectStoredLevel();
    // The selection is the setting, both ways.
    connect(displayMenu_, &QComboBox::activated, this, [this](int index) {
        // QComboBox sends activated only for a user's choice, so the setCurrentIndex call in
        // selectStoredLevel does not write the setting back.
        const QVariant tag = displayMenu_->itemData(index);
        if (tag.isValid()) platform::Defaults::standard().setInteger(kTWKPrefsMinLogLevel, tag.toInt());
    });
    auto* bridge = new ui::ObservationBridge(displayMenu_);
    bridge->observe(platform::Defaults::standard(), kTWKPrefsMinLogLevel, 0, kTWKPrefsMinLogLevel);
    connect(bridge, &ui::ObservationBridge::changed, displayMenu_, [this] { selectStoredLevel(); });
}

void TWKLogWC::selectStoredLevel() {
    const int index = displayMenu_->findData(static_cast<int>(platform::Defaults::standard().integerForKey(kTWKPrefsMinLogLevel)));
    // A stored value matching no item keeps the current selection.
    if (index >= 0) displayMenu_->setCurrentIndex(index);
}

void TWKLogWC::clear() {
    if (auto* content = dynamic_cast<TWKLogVC*>(contentViewController())) content->clear();
}

void TWKLogWC::exportLog() {
    if (auto* content = dynamic_cast<TWKLogVC*>(contentViewController())) content->exportLog();
}

void TWKLogWC::deleteAll() {
    if (auto* content = dynamic_cast<TWKLogVC*>(contentViewController())) content->deleteAll();
}

// The factory makes a new window controller with its own content on each call, so two windows made
// from this scene share no controller.
void registerLogScenes() {
    ui::Storyboard::registerInitialController("Log", [] {
        auto controller = std::make_unique<TWKLogWC>();
        controller->setContentViewController(std::make_unique<TWKLogVC>());
        return controller;
    });
}
