#pragma once

// The test matrix pane of the full console: the preset pop-up, the grid of the centre's HTTPS tests,
// "Test HTTPS Sites" / "Cancel", and the fields that tell what the hovered cell or, with none hovered,
// the whole suite has given. GUI thread only; changes of the tests, the centre and the settings are
// moved here through observation bridges.
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console/TWKConsolePanes.hpp"
#include "diagnostics/TWKDiagnosticsEnvironment.hpp"
#include "diagnostics/TWKTestMatrixView.hpp"
#include "diagnostics/engine/TWKConnTestCenter.hpp"
#include "ui/ViewController.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class TWKMultiStatusView;

namespace ui {
class ObservationBridge;
}

// A duration as "2.5s" (one second or more) or "420ms".
std::string TWKDurationString(double seconds);

// The pane's two-line text, painted from plain strings (no markup is ever read): the first line in the
// application font of 15 points, the rest in its bold face of 13, lines 0.73 of the font's line height
// apart; a summary (styled off) has one font, the field's 13 points, at its natural spacing.
class TWKMatrixInfoLabel : public QWidget {
    Q_OBJECT
public:
    explicit TWKMatrixInfoLabel(QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text, bool styled, const QColor& color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    bool styled_ = false;
    QColor color_;
};

class TWKTestMatrixVC : public ui::ViewController, public TWKTestMatrixPane, public TWKTestMatrixViewDelegate {
    Q_OBJECT
public:
    explicit TWKTestMatrixVC(QObject* parent = nullptr);
    ~TWKTestMatrixVC() override;

    QWidget* paneView() override { return view(); }
    // Cancels every test while the centre runs one; otherwise starts every test in order.
    void startAll(QObject* sender) override;
    // Stores the preset of the chosen item and reloads the suite; an item without a known tag does nothing.
    void changeActiveMatrix(QObject* sender);
    // Preferences on the test sites' tab.
    void addCustomSites(QObject* sender);

    // The fields for a cell, or the summary for -1 or an index outside the suite.
    virtual void updateFieldsForCellAtIdx(int64_t index);

    void testMatrixViewDidHighlightCellAtIndex(TWKTestMatrixView& view, int64_t index) override;
    void testMatrixViewDidClickCellAtIndex(TWKTestMatrixView& view, int64_t index) override;

    TWKConnTestCenter* testCenter() const { return center_; }
    bool observationsBuilt() const { return obsBuilt_; }

    // Outlets.
    TWKTestMatrixView* testMatrixView();
    QPushButton* testAllBtn();
    QPushButton* editSitesBtn();
    QLabel* testURLImageView();
    TWKMatrixInfoLabel* testURLLabel();
    QLabel* timesLabel();
    TWKMultiStatusView* multiStatusView();
    QComboBox* activeMatrixPopup();

    // The preset of a pop-up tag (1 to 5), none for another tag.
    static std::optional<std::string> presetForTag(int tag);

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;
    void viewWillDisappear() override;

private:
    void buildUpObservations();
    void tearDownObservations();
    void observeSuiteStatuses();
    void statusChanged(size_t observedIndex);
    void presetChanged();
    void customSitesChanged();
    void rebuildTestMatrix();
    void updateTestButtonTitle();
    void showPresetSelection();
    TWKConnTestCenter::SuitePtr suite() const;

    const TWKDiagnosticsEnvironment env_;
    TWKConnTestCenter* center_ = nullptr;
    // The tests whose status is observed, and the bridge that observes them (under the mutex).
    std::mutex observedMutex_;
    std::vector<std::weak_ptr<TWKHTTPSTest>> observed_;
    QPointer<ui::ObservationBridge> statusBridge_;
    // The centre's suite and the two settings.
    QPointer<ui::ObservationBridge> bridge_;
    bool obsBuilt_ = false;
};
