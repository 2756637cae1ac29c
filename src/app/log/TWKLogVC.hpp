#pragma once

// The log window's content: the outline of logs, the table of the selected log's events at or above the
// minimum level (kTWKPrefsMinLogLevel), following new events while scrolled to the end, and the details
// of the selected event.
#include <QtCore/QPointer>

#include <memory>
#include <optional>

#include "app/log/TWKLogReference.hpp"
#include "ui/ViewController.hpp"

class QLabel;
class QPlainTextEdit;
class QTableView;
class QTreeView;
class QVEventLog;
class TWKCapsuleView;
class TWKLogEventTableModel;
class TWKLogOutlineModel;
class TWKLogDetailsBGView;
namespace ui {
class NotificationBridge;
class ObservationBridge;
}  // namespace ui

class TWKLogVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKLogVC(QObject* parent = nullptr);
    ~TWKLogVC() override;

    const std::optional<TWKLogReference>& selectedLog() const { return selectedLog_; }
    // A value equal to the current one changes nothing; otherwise the new log is observed and the table
    // reloads on a later turn of the main queue.
    void setSelectedLog(std::optional<TWKLogReference> reference);
    // The selected log's events: the connection's log, the application's, or null.
    const std::shared_ptr<QVEventLog>& selectedEventLog() const { return selectedEventLog_; }

    // The table follows new events.
    bool pinned() const { return pinned_; }

    // The window's actions.
    void clear();
    void exportLog();
    void deleteAll();

    TWKLogEventTableModel* tableModel() const { return tableModel_; }
    TWKLogOutlineModel* outlineModel() const { return outlineModel_; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;
    void viewWillDisappear() override;

private:
    void buildUpObservations();
    void tearDownObservations();
    void observeSelectedLog();
    void update();
    void logListUpdated();
    void reloadOutline();
    void applySelectionToLogOutline();
    void outlineSelectionChanged();
    void reloadTable();
    void logChanged();
    void minLevelChanged();
    void scrolled();
    void scrollToEnd();
    void populateDetails();
    int32_t minLevel() const;

    QTreeView* logOutline_ = nullptr;
    QTableView* logTable_ = nullptr;
    TWKCapsuleView* logEventTypeView_ = nullptr;
    TWKLogDetailsBGView* logEventDetailBGView_ = nullptr;
    QLabel* logEventDateFieldLocal_ = nullptr;
    QLabel* logEventDateFieldGMT_ = nullptr;
    QPlainTextEdit* logEventText_ = nullptr;
    TWKLogOutlineModel* outlineModel_ = nullptr;
    TWKLogEventTableModel* tableModel_ = nullptr;

    std::optional<TWKLogReference> selectedLog_;
    std::shared_ptr<QVEventLog> selectedEventLog_;
    bool pinned_ = true;
    bool obsBuilt_ = false;
    // Set around the controller's own scrolling and model changes: those do not move `pinned`.
    int selfScrolling_ = 0;
    bool applyingSelection_ = false;

    QPointer<ui::NotificationBridge> logBridge_;
    QPointer<ui::NotificationBridge> listBridge_;
    QPointer<ui::ObservationBridge> levelBridge_;
    QMetaObject::Connection scrollConnection_;
    std::shared_ptr<bool> alive_;
};
