/*
 * Runs a pane that shows a suite of HTTPS tests as a grid, starts or cancels them, and prints
 * either one test's outcome or totals for the suite. loadView makes and names the widgets, and the
 * outlet getters find them again by those names. User actions go to center_ or to the stored
 * preferences, and results come back through two observation bridges. bridge_ reports a replaced
 * suite or a changed preference; statusBridge_ reports the statuses of the suite's tests and is
 * rebuilt when the suite is replaced. obsBuilt_ gates both, so changes are handled between
 * viewWillAppear and viewWillDisappear.
 */
#include "diagnostics/TWKTestMatrixVC.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "console/TWKConsoleSeams.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"
#include "platform/defaults.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"

namespace {

constexpr int32_t kDebug = 1;
constexpr int32_t kError = 8;
constexpr char kCustomPreset[] = "custom";
constexpr double kLineHeightMultiple = 0.73;

struct PresetTag {
    int tag;
    const char* preset;
    const char* title;
};
// The tag is kept as item data in the pop-up, and the preset string is what goes into the
// preferences. presetForTag maps one way and showPresetSelection the other. The order here is the
// order of the pop-up's items.
constexpr PresetTag kPresets[] = {{1, "assorted", "Assorted"},
                                  {2, "top", "Top Sites"},
                                  {3, "journalism", "Journalism"},
                                  {4, "social", "Social"},
                                  {5, kCustomPreset, "Custom"}};

std::string currentPreset() {
    return platform::Defaults::standard().stringForKey(kTWKPrefsTestMatrixPreset).value_or("");
}

QString localizedS(std::string_view english) { return ui::localized(english); }

}  // namespace

std::string TWKDurationString(double seconds) {
    if (std::fabs(seconds) >= 1) return fmt::format("{:.1f}{}", seconds, ui::ss(localizedS("s")));
    return fmt::format("{:.0f}{}", seconds * 1000, ui::ss(localizedS("ms")));
}

// --- The info label ---------------------------------------------------------------------------

TWKMatrixInfoLabel::TWKMatrixInfoLabel(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void TWKMatrixInfoLabel::setText(const QString& text, bool styled, const QColor& color) {
    // An unchanged call stops before update(), so the pane can set the text on each status change
    // without forcing a repaint.
    if (text == text_ && styled == styled_ && color == color_) return;
    text_ = text;
    styled_ = styled;
    color_ = color;
    update();
}

QSize TWKMatrixInfoLabel::sizeHint() const {
    const QFontMetricsF first(TWKGraphics::appFontOfSize(15));
    const QFontMetricsF rest(TWKGraphics::boldAppFontOfSize(13));
    // With line heights of 18 and 16 this gives ceil(0.73 * 34) + 4 = 29 pixels. The two fonts
    // must stay those of paintEvent's styled case, or the hint no longer fits the text.
    return QSize(160, static_cast<int>(std::ceil(kLineHeightMultiple * (first.height() + rest.height()))) + 4);
}

void TWKMatrixInfoLabel::paintEvent(QPaintEvent*) {
    if (text_.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(color_);
    const QStringList lines = text_.split(QLatin1Char('\n'));
    // Styled: each line's box is 0.73 of its font's line height. A summary keeps the natural spacing of
    // the field's font. The block is centred vertically.
    const QFont firstFont = styled_ ? TWKGraphics::appFontOfSize(15) : TWKGraphics::appFontOfSize(13);
    const QFont restFont = styled_ ? TWKGraphics::boldAppFontOfSize(13) : firstFont;
    const double multiple = styled_ ? kLineHeightMultiple : 1.0;
    double total = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        total += multiple * QFontMetricsF(i == 0 ? firstFont : restFont).height();
    }
    // In a label 40 high with styled line heights of 18 and 16, the boxes are 13.14 and 11.68, so
    // the block starts at (40 - 24.82) / 2 = 7.59. A block taller than the label gives a negative
    // top and is cut equally at both ends.
    double top = (height() - total) / 2;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QFont& font = i == 0 ? firstFont : restFont;
        const QFontMetricsF metrics(font);
        const double box = multiple * metrics.height();
        painter.setFont(font);
        // Eliding in the middle keeps both the scheme and host at the front and the end of a long
        // URL.
        const QString line = metrics.elidedText(lines[i], Qt::ElideMiddle, width());
        // drawText takes the baseline. Measuring it up from the box's bottom keeps room for the
        // descent, so the height removed by the multiple comes off above the letters.
        painter.drawText(QPointF(0, top + box - metrics.descent()), line);
        top += box;
    }
}

// --- The pane ---------------------------------------------------------------------------------

TWKTestMatrixVC::TWKTestMatrixVC(QObject* parent)
    : ui::ViewController(parent), env_(TWKDiagnosticsEnvironment::shared()), center_(env_.testCenter) {}

TWKTestMatrixVC::~TWKTestMatrixVC() {
    tearDownObservations();
    // The grid holds a raw pointer to this object as its delegate, so it is cleared before the
    // object goes. The isViewLoaded test keeps the destructor from asking for outlets of a view
    // that was never loaded.
    if (TWKTestMatrixView* grid = isViewLoaded() ? testMatrixView() : nullptr) grid->setDelegate(nullptr);
}

// Each getter searches by object name, so the name and type here must match what loadView creates.
TWKTestMatrixView* TWKTestMatrixVC::testMatrixView() { return ui::outlet<TWKTestMatrixView>(view(), "testMatrixView"); }
QPushButton* TWKTestMatrixVC::testAllBtn() { return ui::outlet<QPushButton>(view(), "testAllBtn"); }
QPushButton* TWKTestMatrixVC::editSitesBtn() { return ui::outlet<QPushButton>(view(), "editSitesBtn"); }
QLabel* TWKTestMatrixVC::testURLImageView() { return ui::outlet<QLabel>(view(), "testURLImageView"); }
TWKMatrixInfoLabel* TWKTestMatrixVC::testURLLabel() { return ui::outlet<TWKMatrixInfoLabel>(view(), "testURLLabel"); }
QLabel* TWKTestMatrixVC::timesLabel() { return ui::outlet<QLabel>(view(), "timesLabel"); }
TWKMultiStatusView* TWKTestMatrixVC::multiStatusView() {
    return ui::outlet<TWKMultiStatusView>(view(), "multiStatusView");
}
QComboBox* TWKTestMatrixVC::activeMatrixPopup() { return ui::outlet<QComboBox>(view(), "activeMatrixPopup"); }

std::optional<std::string> TWKTestMatrixVC::presetForTag(int tag) {
    for (const PresetTag& p : kPresets) {
        if (p.tag == tag) return std::string(p.preset);
    }
    return std::nullopt;
}

// Callers take the result once into a local and use that for both the size check and the access,
// so the two refer to the same suite even if the centre replaces it meanwhile.
TWKConnTestCenter::SuitePtr TWKTestMatrixVC::suite() const {
    return center_ != nullptr ? center_->HTTPSTestSuite() : nullptr;
}

void TWKTestMatrixVC::loadView() {
    auto* root = new QWidget();
    root->setObjectName(QStringLiteral("testMatrix-vc"));

    auto* popup = new QComboBox();
    popup->setObjectName(QStringLiteral("activeMatrixPopup"));
    for (const PresetTag& p : kPresets) popup->addItem(ui::localized(p.title), p.tag);
    auto* edit = new QPushButton(ui::escapeMnemonic(ui::localized("Edit Sites…")));
    edit->setObjectName(QStringLiteral("editSitesBtn"));
    auto* testAll = new QPushButton(ui::escapeMnemonic(ui::localized("Test HTTPS Sites")));
    testAll->setObjectName(QStringLiteral("testAllBtn"));
    auto* top = new QHBoxLayout();
    top->addWidget(popup);
    top->addWidget(edit);
    top->addStretch(1);
    top->addWidget(testAll);

    auto* grid = new TWKTestMatrixView();
    grid->setObjectName(QStringLiteral("testMatrixView"));

    auto* glyph = new TWKMultiStatusView(nullptr, /*fromLayout*/ true);
    glyph->setObjectName(QStringLiteral("multiStatusView"));
    glyph->setFixedSize(24, 24);
    auto* logo = new QLabel();
    logo->setObjectName(QStringLiteral("testURLImageView"));
    // QLabel guesses the format by default and would render text that looks like markup; plain
    // text switches that off.
    logo->setTextFormat(Qt::PlainText);
    logo->setFixedSize(32, 32);
    auto* info = new TWKMatrixInfoLabel();
    info->setObjectName(QStringLiteral("testURLLabel"));
    auto* times = new QLabel();
    times->setObjectName(QStringLiteral("timesLabel"));
    times->setTextFormat(Qt::PlainText);
    times->setFont(TWKGraphics::appFontOfSize(10));
    times->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The fields' row keeps its size whatever they show, so the grid's layout (and hover) stays.
    times->setFixedSize(76, 40);
    info->setFixedHeight(40);
    auto* bottom = new QHBoxLayout();
    bottom->addWidget(glyph);
    bottom->addWidget(logo);
    bottom->addWidget(info, 1);
    bottom->addWidget(times);

    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addLayout(top);
    layout->addWidget(grid, 1);
    layout->addLayout(bottom);

    connect(testAll, &QPushButton::clicked, this, [this, testAll] { startAll(testAll); });
    connect(edit, &QPushButton::clicked, this, [this, edit] { addCustomSites(edit); });
    // activated is emitted for a choice by the user and not for setCurrentIndex, so
    // showPresetSelection can move the selection without storing a preset or reloading the suite.
    connect(popup, &QComboBox::activated, this, [this, popup](int) { changeActiveMatrix(popup); });
    setView(root);
}

void TWKTestMatrixVC::viewDidLoad() {
    TWKTestMatrixView* grid = testMatrixView();
    grid->setTestCenter(center_);
    const auto tests = suite();
    grid->setNumberOfCells(tests ? static_cast<int64_t>(tests->size()) : 0);
    // The grid discards its layout itself when its bounds change.
    grid->setDelegate(this);
    showPresetSelection();
    // Changes of the suite and of the two settings, from now on; the tests' statuses while on screen.
    bridge_ = new ui::ObservationBridge(this);
    connect(bridge_, &ui::ObservationBridge::changed, this, [this](const ui::Change& change) {
        // A suite replaced while the pane is off screen needs no work here, as viewWillAppear
        // rebuilds the grid from whatever suite is current then.
        if (!obsBuilt_) return;
        if (change.key == kTWKConnTestCenterKeyHTTPSTestSuite) {
            rebuildTestMatrix();
        } else if (change.key == kTWKPrefsCustomSites) {
            customSitesChanged();
        } else if (change.key == kTWKPrefsTestMatrixPreset) {
            presetChanged();
        }
    });
    if (center_ != nullptr) bridge_->observe(*center_, kTWKConnTestCenterKeyHTTPSTestSuite, 0, "TWKTestMatrixVC");
    bridge_->observe(platform::Defaults::standard(), kTWKPrefsTestMatrixPreset, 0, "TWKTestMatrixVC");
    bridge_->observe(platform::Defaults::standard(), kTWKPrefsCustomSites, 0, "TWKTestMatrixVC");
}

void TWKTestMatrixVC::viewWillAppear() {
    // This has to come before the rebuild: it sets obsBuilt_, and rebuildTestMatrix renews the
    // status observers only when that flag is set.
    buildUpObservations();
    // The suite may have changed while the pane was hidden.
    rebuildTestMatrix();
}

void TWKTestMatrixVC::viewWillDisappear() { tearDownObservations(); }

void TWKTestMatrixVC::showPresetSelection() {
    const std::string preset = currentPreset();
    editSitesBtn()->setVisible(preset == kCustomPreset);
    QComboBox* popup = activeMatrixPopup();
    for (const PresetTag& p : kPresets) {
        // A stored preset that matches no entry leaves the pop-up's selection as it was.
        if (preset != p.preset) continue;
        const int index = popup->findData(p.tag);
        if (index >= 0) popup->setCurrentIndex(index);
    }
}

// --- Observations -----------------------------------------------------------------------------

void TWKTestMatrixVC::observeSuiteStatuses() {
    std::lock_guard guard(observedMutex_);
    // The old bridge goes before its list is cleared, since its contexts are indices into that
    // list. Deleting a null pointer does nothing, so the first call needs no special case.
    delete statusBridge_.data();
    observed_.clear();
    auto* bridge = new ui::ObservationBridge(this);
    connect(bridge, &ui::ObservationBridge::changed, this, [this, bridge](const ui::Change& change) {
        // A change from a bridge that is no longer the current one is dropped, because its index
        // belongs to an earlier observed_ list and could name a different test.
        if (bridge != statusBridge_) return;
        statusChanged(static_cast<size_t>(std::stoull(change.context)));
    });
    if (const auto tests = suite()) {
        for (size_t i = 0; i < tests->size(); ++i) {
            observed_.push_back((*tests)[i]);
            // The context carries the position in observed_ as decimal text, "3" for observed_[3],
            // and the handler above turns it back with stoull. Each push_back must therefore go
            // with exactly one observe call, in the same order.
            bridge->observe(*(*tests)[i], kTWKTestKeyStatus, 0, std::to_string(i));
        }
    }
    statusBridge_ = bridge;
}

void TWKTestMatrixVC::buildUpObservations() {
    if (obsBuilt_) return;
    observeSuiteStatuses();
    obsBuilt_ = true;
}

void TWKTestMatrixVC::tearDownObservations() {
    // Makes a second call harmless: the destructor calls this too, often after viewWillDisappear
    // has already done the work.
    if (!obsBuilt_) return;
    std::lock_guard guard(observedMutex_);
    delete statusBridge_.data();
    observed_.clear();
    obsBuilt_ = false;
}

void TWKTestMatrixVC::statusChanged(size_t observedIndex) {
    std::shared_ptr<TWKHTTPSTest> test;
    {
        // The lock is held just long enough to turn the weak pointer into a shared one. It must be
        // released before the updates below, as the mutex is not recursive and
        // observeSuiteStatuses takes it as well.
        std::lock_guard guard(observedMutex_);
        if (observedIndex < observed_.size()) test = observed_[observedIndex].lock();
    }
    const auto tests = suite();
    if (!test || !tests) return;
    // The test is searched for by identity in the current suite, because the observed index dates
    // from when the observers were set up. A test that has since left the suite has no cell to
    // redraw.
    const auto it = std::find(tests->begin(), tests->end(), test);
    if (it == tests->end()) return;
    const auto index = static_cast<int64_t>(it - tests->begin());
    TWKTestMatrixView* grid = testMatrixView();
    grid->setNeedsDisplayForCellIdx(index);
    // The fields change only if they show something this test affects. With cell 2 hovered and
    // test 5 reporting, cell 5 is redrawn and the fields stay; with no cell hovered, the summary
    // is counted again.
    if (index == grid->overCell()) {
        updateFieldsForCellAtIdx(index);
    } else if (grid->overCell() == -1) {
        updateFieldsForCellAtIdx(-1);
    }
    updateTestButtonTitle();
}

void TWKTestMatrixVC::customSitesChanged() {
    // The list of custom sites feeds only the custom preset, so an edit made under another preset
    // leaves the running suite alone.
    if (currentPreset() == kCustomPreset) TWKConsoleAppServices::shared().loadDefaultTestSuite();
}

void TWKTestMatrixVC::presetChanged() { editSitesBtn()->setVisible(currentPreset() == kCustomPreset); }

void TWKTestMatrixVC::rebuildTestMatrix() {
    const bool observing = obsBuilt_;
    const auto tests = suite();
    TWKTestMatrixView* grid = testMatrixView();
    // A different count discards the grid's layout, and build() then makes a new one. With an
    // equal count the layout stays, build() returns at once, and the hovered cell is kept.
    grid->setNumberOfCells(tests ? static_cast<int64_t>(tests->size()) : 0);
    grid->build();
    // A restarted test's clone is observed from now on.
    if (observing) observeSuiteStatuses();
    // Needed when the count is unchanged: setNumberOfCells then asks for no repaint, though the
    // tests behind the cells may be new.
    grid->update();
    updateFieldsForCellAtIdx(-1);
    updateTestButtonTitle();
}

void TWKTestMatrixVC::updateTestButtonTitle() {
    const bool running = center_ != nullptr && center_->running();
    testAllBtn()->setText(running ? ui::localized("Cancel") : ui::escapeMnemonic(ui::localized("Test HTTPS Sites")));
    // Choosing a preset reloads the suite, so the pop-up is locked until the running tests end.
    activeMatrixPopup()->setEnabled(!running);
}

// --- Actions ----------------------------------------------------------------------------------

void TWKTestMatrixVC::startAll(QObject*) {
    if (center_ == nullptr) return;
    if (center_->running()) {
        center_->cancelAllTests();
        return;
    }
    const auto tests = suite();
    // The count is taken once, and tests are started by index rather than through the pointers in
    // this suite, since a restart may put another object in a test's place.
    const uint64_t count = tests ? tests->size() : 0;
    for (uint64_t i = 0; i < count; ++i) center_->startHTTPSTestAtIndex(i);
}

void TWKTestMatrixVC::changeActiveMatrix(QObject*) {
    QComboBox* popup = activeMatrixPopup();
    bool ok = false;
    // ok is false when the pop-up has no current item or its data is not a number; without it,
    // that case would read as tag 0.
    const int tag = popup->currentData().toInt(&ok);
    const std::optional<std::string> preset = ok ? presetForTag(tag) : std::nullopt;
    if (!preset) return;
    // The preset is stored before the reload is requested, so a loader that reads the preference
    // finds the new value.
    platform::Defaults::standard().setString(kTWKPrefsTestMatrixPreset, *preset);
    TWKConsoleAppServices::shared().loadDefaultTestSuite();
}

void TWKTestMatrixVC::addCustomSites(QObject*) { TWKConsoleAppServices::shared().showPrefsCustomSites(); }

void TWKTestMatrixVC::testMatrixViewDidHighlightCellAtIndex(TWKTestMatrixView&, int64_t index) {
    // The fields bracket themselves over the pane's view, which shares the grid's window.
    updateFieldsForCellAtIdx(index);
}

void TWKTestMatrixVC::testMatrixViewDidClickCellAtIndex(TWKTestMatrixView&, int64_t index) {
    const auto tests = suite();
    // The sign is tested before the cast, as a negative index would turn into a huge unsigned one.
    // The grid's count can lag behind the suite, so the upper bound is checked against the suite
    // itself.
    if (center_ == nullptr || !tests || index < 0 || static_cast<uint64_t>(index) >= tests->size()) {
        QVLog(kError, "Clicked out-of-bounds matrix index");
        return;
    }
    const std::string url = (*tests)[static_cast<size_t>(index)]->URL();
    center_->startHTTPSTestAtIndex(static_cast<uint64_t>(index));
    QVLog(kDebug, "clicked cell {}", QVLogSafe(url));
}

// --- Fields -----------------------------------------------------------------------------------

void TWKTestMatrixVC::updateFieldsForCellAtIdx(int64_t index) {
    // The bracket lasts until the function returns, so the colour lookup and the tinting of the
    // logo both happen inside it.
    const TWKPreMojaveDarkMode::Bracket bracket(view());
    const QColor labelColor = TWKGraphics::sharedGraphics()->platformColorNamed("label");
    const auto tests = suite();
    TWKMatrixInfoLabel* info = testURLLabel();
    QLabel* logo = testURLImageView();
    QLabel* times = timesLabel();
    int glyph = TWKMultiStatusStateNone;

    if (tests && index >= 0 && static_cast<uint64_t>(index) < tests->size()) {
        const TWKHTTPSTest& test = *(*tests)[static_cast<size_t>(index)];
        // The URL is joined on with += and never passes through arg(), so a percent escape in it,
        // such as %20, cannot be taken for a placeholder.
        QString text = QString::fromStdString(test.URL());
        const std::string duration = TWKDurationString(test.elapsed());
        const QString in = ui::localized("in");
        switch (test.status()) {
            case 3: text += QStringLiteral("\n%1 %2 %3").arg(ui::localized("Success"), in, ui::qs(duration)); break;
            case 4: text += QStringLiteral("\n%1 %2 %3").arg(ui::localized("Failed"), in, ui::qs(duration)); break;
            case 5: text += QStringLiteral("\n%1 %2").arg(ui::localized("Cancelled after "), ui::qs(duration)); break;
            case 2: text += QStringLiteral("\n") + ui::localized("Running…"); break;
            default: break;
        }
        info->setText(text, true, labelColor);
        const QImage mask =
            TWKTestMatrixImageCollection::sharedCollection().logoForSite(TWKTestMatrixHostOfURL(test.URL()));
        // The mask supplies only the shape and labelColor the colour. At ratio 2 the pixmap has 64
        // × 64 pixels and fills the 32 × 32 label.
        logo->setPixmap(QPixmap::fromImage(TWKTestMatrixTintedLogo(mask, labelColor, QSize(32, 32), 2)));
        times->clear();
    } else {
        int succeeded = 0;
        int failed = 0;
        int executing = 0;
        int finished = 0;
        // A starting value above any expected duration, so the first finished test replaces it. It
        // is not printed unless a test has finished.
        double shortest = 999999.0;
        double longest = 0;
        double sum = 0;
        if (tests) {
            for (const auto& test : *tests) {
                const TWKTestStatus status = test->status();
                if (status == 3) ++succeeded;
                // A cancelled test (5) counts as failed in the summary, although its own cell text
                // says it was cancelled.
                if (status == 4 || status == 5) ++failed;
                if (status == 2) ++executing;
                if (TWKTest::statusIsFinished(status)) {
                    ++finished;
                    const double elapsed = test->elapsed();
                    shortest = std::min(shortest, elapsed);
                    longest = std::max(longest, elapsed);
                    sum += elapsed;
                }
            }
        }
        // The guard avoids a division by zero when no test has finished.
        const double mean = finished > 0 ? sum / finished : sum;
        QString text;
        // One running test is enough to show the spinner, whatever the others have given; the
        // verdict waits until none is running.
        if (executing > 0) {
            text = ui::localized("Running…");
            glyph = TWKMultiStatusStateSpinner;
        } else if (finished > 0) {
            text = QStringLiteral("%1 %2\n%3 %4")
                       .arg(QString::number(succeeded), ui::localized("passed"), QString::number(failed),
                            ui::localized("failed"));
            if (failed == 0) {
                glyph = TWKMultiStatusStateCheck;
            } else {
                // No failure gives the check mark, one to three give the warning, and four or more
                // give the cross, however large the suite is.
                glyph = failed > 3 ? TWKMultiStatusStateCross : TWKMultiStatusStateWarning;
            }
        }
        info->setText(text, false, labelColor);
        logo->clear();
        if (executing > 0) {
            times->setText(QStringLiteral("%1 %2, %3 %4")
                               .arg(QString::number(succeeded), ui::localized("good"), QString::number(failed),
                                    ui::localized("bad")));
        } else if (finished > 0) {
            // Finished tests of 0.2, 0.4 and 1.5 seconds give min 200ms, avg 700ms and max 1.5s.
            // Each value picks its own unit.
            times->setText(QStringLiteral("%1 %2\n%3 %4\n%5 %6")
                               .arg(ui::localized("min"), ui::qs(TWKDurationString(shortest)), ui::localized("avg"),
                                    ui::qs(TWKDurationString(mean)), ui::localized("max"),
                                    ui::qs(TWKDurationString(longest))));
        } else {
            times->clear();
        }
    }
    testAllBtn()->show();
    // Both branches end here, so hovering a cell clears the summary's glyph: glyph is still
    // TWKMultiStatusStateNone in that case.
    multiStatusView()->setState(glyph);
}
