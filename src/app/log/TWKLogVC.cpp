/*
 * Builds the log window's content and keeps the outline's selection, the observed log and the
 * table in step. Selecting an outline row sets the log reference, which resolves to an event log,
 * moves the change observer to it and queues a table reload. Observers exist between appearing and
 * disappearing, and each appearance reloads everything to catch up. Model changes made here run
 * with selfScrolling_ raised, so that the scroll bar's movements are not taken for the user's and
 * pinned_ keeps its meaning.
 */
#include "app/log/TWKLogVC.hpp"

#include <QtCore/QDateTime>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QTableView>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QVBoxLayout>

#include "app/TWKAppPrefs.hpp"
#include "app/log/TWKLogEventTableModel.hpp"
#include "app/log/TWKLogOutlineModel.hpp"
#include "app/log/TWKStatusBallView.hpp"
#include "app/support/TWKBeep.hpp"
#include "app/support/TWKFilePanels.hpp"
#include "app/support/TWKPresentError.hpp"
#include "console/TWKSmallControls.hpp"
#include "core/TWKVPNLog.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Text.hpp"

namespace {

// Group rows take no selection: a click on one leaves the selection as it is.
class TWKLogOutlineView : public QTreeView {
public:
    using QTreeView::QTreeView;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override {
        // An emptied selection would make outlineSelectionChanged drop the log being shown.
        if (index.isValid() && !(index.flags() & Qt::ItemIsSelectable)) return QItemSelectionModel::NoUpdate;
        return QTreeView::selectionCommand(index, event);
    }
};

// Lays its rows out at once when asked, so a scroll position can be put back right after a reset.
class TWKLogTableView : public QTableView {
public:
    using QTableView::QTableView;
    // Both calls are protected in the view, hence the subclass. The second one brings the scroll
    // bar's range up to date; a value set before that would be clamped to an outdated range.
    void layoutNow() {
        executeDelayedItemsLayout();
        updateGeometries();
    }
};

// The status column's dot; a row outside the model's snapshot has no kind and draws nothing.
class TWKLogStatusDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The base class draws the cell's background and selection first, so the dot lies on top
        // of them.
        QStyledItemDelegate::paint(painter, option, index);
        const QVariant type = index.data(TWKLogEventTableModel::DotTypeRole);
        if (type.isValid()) TWKStatusBallView::paintDot(*painter, QRectF(option.rect), type.toInt());
    }
};

std::shared_ptr<QVEventLog> applicationLog() {
    // The process-wide log is never destroyed: the pointer does not own it.
    return std::shared_ptr<QVEventLog>(&QVEventLog::sharedEventLog(), [](QVEventLog*) {});
}

}  // namespace

TWKLogVC::TWKLogVC(QObject* parent) : ui::ViewController(parent) {}

TWKLogVC::~TWKLogVC() {
    // The bridges go first, so that no notification or preference change comes in while the view
    // is taken down. After an earlier teardown the pointers are null, and deleting null does
    // nothing.
    delete logBridge_.data();
    delete listBridge_.data();
    delete levelBridge_.data();
    QObject::disconnect(scrollConnection_);
    // A view nobody else owns goes while the controller is whole, so no signal of it reaches a part-destroyed one.
    if (isViewLoaded() && view()->parentWidget() == nullptr) delete view();
}

void TWKLogVC::loadView() {
    auto* root = new QWidget;
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* split = new QSplitter(Qt::Horizontal, root);
    split->setObjectName(QStringLiteral("logSplit"));
    split->setChildrenCollapsible(false);
    logOutline_ = new TWKLogOutlineView(split);
    logOutline_->setObjectName(QStringLiteral("logOutline"));
    logOutline_->setHeaderHidden(true);
    logOutline_->setSelectionMode(QAbstractItemView::SingleSelection);
    logOutline_->setSelectionBehavior(QAbstractItemView::SelectRows);
    logOutline_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    logOutline_->setRootIsDecorated(false);
    // The user cannot collapse a group; the groups are opened by expandAll, which has to be called
    // again after each model reset.
    logOutline_->setItemsExpandable(false);
    // The controller owns both models, since a view does not take ownership of the model set on
    // it.
    outlineModel_ = new TWKLogOutlineModel(this);
    logOutline_->setModel(outlineModel_);

    auto* right = new QSplitter(Qt::Vertical, split);
    right->setObjectName(QStringLiteral("logDetailSplit"));
    right->setChildrenCollapsible(false);
    auto* table = new TWKLogTableView(right);
    // minLevelChanged casts this pointer back to TWKLogTableView, so the table must be created as
    // that class.
    logTable_ = table;
    logTable_->setObjectName(QStringLiteral("logTable"));
    tableModel_ = new TWKLogEventTableModel(this);
    logTable_->setModel(tableModel_);
    logTable_->setShowGrid(false);
    logTable_->setSelectionMode(QAbstractItemView::SingleSelection);
    logTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
    logTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Scrolling by pixel also sets the unit of the scroll bar's value, which scrolled compares
    // with a limit in pixels. Scrolling by item would turn that limit into rows.
    logTable_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    logTable_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    logTable_->setWordWrap(false);
    logTable_->setTextElideMode(Qt::ElideRight);
    logTable_->verticalHeader()->hide();
    logTable_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    logTable_->verticalHeader()->setDefaultSectionSize(18);
    logTable_->horizontalHeader()->setSectionResizeMode(TWKLogEventTableModel::StatusColumn, QHeaderView::Fixed);
    logTable_->horizontalHeader()->setSectionResizeMode(TWKLogEventTableModel::DateColumn, QHeaderView::Interactive);
    logTable_->horizontalHeader()->setStretchLastSection(true);
    logTable_->horizontalHeader()->setHighlightSections(false);
    logTable_->setColumnWidth(TWKLogEventTableModel::StatusColumn, 18);
    logTable_->setColumnWidth(TWKLogEventTableModel::DateColumn, 150);
    // The view does not take ownership of a column delegate; the parent passed here does.
    logTable_->setItemDelegateForColumn(TWKLogEventTableModel::StatusColumn, new TWKLogStatusDelegate(logTable_));

    auto* details = new QWidget(right);
    details->setObjectName(QStringLiteral("logEventDetails"));
    auto* detailsLayout = new QVBoxLayout(details);
    detailsLayout->setContentsMargins(8, 6, 8, 8);
    detailsLayout->setSpacing(6);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(10);
    logEventTypeView_ = new TWKCapsuleView(details);
    logEventTypeView_->setObjectName(QStringLiteral("logEventTypeView"));
    logEventTypeView_->setFixedSize(64, 16);
    logEventDateFieldLocal_ = new QLabel(details);
    logEventDateFieldLocal_->setObjectName(QStringLiteral("logEventDateFieldLocal"));
    logEventDateFieldLocal_->setTextFormat(Qt::PlainText);
    logEventDateFieldLocal_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    logEventDateFieldGMT_ = new QLabel(details);
    logEventDateFieldGMT_->setObjectName(QStringLiteral("logEventDateFieldGMT"));
    logEventDateFieldGMT_->setTextFormat(Qt::PlainText);
    logEventDateFieldGMT_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    heading->addWidget(logEventTypeView_);
    heading->addWidget(logEventDateFieldLocal_);
    heading->addStretch(1);
    heading->addWidget(logEventDateFieldGMT_);
    detailsLayout->addLayout(heading);
    logEventText_ = new QPlainTextEdit(details);
    logEventText_->setObjectName(QStringLiteral("logEventText"));
    logEventText_->setReadOnly(true);
    logEventText_->setFont(ui::fixedFont(11));
    detailsLayout->addWidget(logEventText_, 1);
    // Built for the details' background; Linux has no vibrancy, so the window's own background shows.
    logEventDetailBGView_ = new TWKLogDetailsBGView(details);
    logEventDetailBGView_->setObjectName(QStringLiteral("logEventDetailBGView"));
    logEventDetailBGView_->hide();

    // The order matters for the calls below, which address the parts by index: 0 is the table, 1
    // the details.
    right->addWidget(logTable_);
    right->addWidget(details);
    right->setStretchFactor(0, 3);
    right->setStretchFactor(1, 1);
    right->setSizes({340, 150});
    split->addWidget(logOutline_);
    split->addWidget(right);
    // With factor 0 the outline keeps its width when the window grows, and the table side takes
    // the extra space.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({190, 570});
    layout->addWidget(split);
    setView(root);
}

void TWKLogVC::viewDidLoad() {
    pinned_ = true;
    logOutline_->expandAll();
    // Connected before the first selection below, so that selecting the row also sets the log. The
    // selection model came with setModel in loadView; setting another model would replace it and
    // lose this connection.
    connect(logOutline_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { outlineSelectionChanged(); });
    connect(logTable_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { populateDetails(); });
    QScrollBar* bar = logTable_->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this] { scrolled(); });
    // A taller list while following (or a smaller viewport) keeps the end in view.
    connect(bar, &QScrollBar::rangeChanged, this, [this] {
        // While the counter is raised, the code that changes the model decides on the scrolling
        // itself.
        if (pinned_ && selfScrolling_ == 0) scrollToEnd();
    });
    // Row 1: "App log", below the first group.
    const QModelIndex app = outlineModel_->index(0, 0, outlineModel_->groupIndex(TWKLogOutlineModel::kAppGroup));
    logOutline_->selectionModel()->select(app, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // NoUpdate moves the keyboard position without touching the selection made on the line before.
    logOutline_->selectionModel()->setCurrentIndex(app, QItemSelectionModel::NoUpdate);
    scrollToEnd();
    populateDetails();
}

void TWKLogVC::viewWillAppear() {
    // Observing starts before the reading, so a change that comes between the two is not missed.
    buildUpObservations();
    update();
}

void TWKLogVC::viewWillDisappear() { tearDownObservations(); }

void TWKLogVC::buildUpObservations() {
    // Building twice would leave the first bridges alive and connected, and each change would be
    // handled twice.
    if (obsBuilt_) {
        QVLog(2, "Tried to _buildUpObservations when they were built");
        return;
    }
    // Has to be set before observeSelectedLog runs, which attaches nothing while the flag is
    // false.
    obsBuilt_ = true;
    listBridge_ = new ui::NotificationBridge(this);
    listBridge_->observe(platform::NotificationCenter::defaultCenter(), std::string(kTWKLogListUpdatedNotification),
                         &TWKVPNLog::sharedVPNLog());
    connect(listBridge_, &ui::NotificationBridge::posted, this, [this] { logListUpdated(); });
    levelBridge_ = new ui::ObservationBridge(this);
    levelBridge_->observe(platform::Defaults::standard(), kTWKPrefsMinLogLevel, 0, kTWKPrefsMinLogLevel);
    connect(levelBridge_, &ui::ObservationBridge::changed, this, [this] { minLevelChanged(); });
    observeSelectedLog();
}

void TWKLogVC::tearDownObservations() {
    if (!obsBuilt_) {
        QVLog(2, "Tried to _tearDownObservations when they were not built");
        return;
    }
    obsBuilt_ = false;
    // Deleting through the QPointer also makes it null, so the destructor can delete again without
    // harm.
    delete listBridge_.data();
    delete levelBridge_.data();
    delete logBridge_.data();
}

void TWKLogVC::observeSelectedLog() {
    // The old bridge goes in any case, so events of the previous log no longer reach logChanged.
    // With observations down nothing replaces it; buildUpObservations calls this again and picks
    // up the log selected by then.
    delete logBridge_.data();
    if (!obsBuilt_ || selectedEventLog_ == nullptr) return;
    logBridge_ = new ui::NotificationBridge(this);
    logBridge_->observe(platform::NotificationCenter::defaultCenter(), std::string(kQVEventsChangedNotification),
                        selectedEventLog_.get());
    connect(logBridge_, &ui::NotificationBridge::posted, this, [this] { logChanged(); });
}

void TWKLogVC::setSelectedLog(std::optional<TWKLogReference> reference) {
    // This also ends the round trip from reloadOutline: selecting the same row again leads back
    // here with an equal reference, and no second reload is queued.
    if (reference == selectedLog_) return;
    selectedLog_ = std::move(reference);
    if (!selectedLog_) {
        selectedEventLog_.reset();
    } else if (selectedLog_->vpnUUID) {
        // If this gives null, nothing is observed and the table shows no rows.
        selectedEventLog_ = TWKVPNLog::sharedVPNLog().eventLogForUUID(*selectedLog_->vpnUUID);
    } else {
        selectedEventLog_ = applicationLog();
    }
    observeSelectedLog();
    // Until the block runs, the table still shows the previous log while clear and exportLog
    // already act on the new one. Several changes in one turn queue several reloads, but each
    // reads the selected log when it runs, so the last choice wins. The QPointer covers a
    // controller destroyed in the meantime.
    platform::dispatch::mainQueue()->async([self = QPointer<TWKLogVC>(this)] {
        if (self != nullptr) self->reloadTable();
    });
}

void TWKLogVC::update() {
    if (!isViewLoaded()) return;
    reloadOutline();
    reloadTable();
}

void TWKLogVC::logListUpdated() {
    if (isViewLoaded()) reloadOutline();
}

void TWKLogVC::reloadOutline() {
    // The reset empties the view's selection without a selectionChanged signal. When the log has
    // no row any more, clearing the already empty selection signals nothing either, so the
    // selected log is dropped explicitly at the end.
    outlineModel_->reload();
    logOutline_->expandAll();
    applySelectionToLogOutline();
    // A connection log that went has no row: nothing is selected, and nothing is shown.
    if (logOutline_->selectionModel()->selectedRows().isEmpty()) setSelectedLog(std::nullopt);
}

void TWKLogVC::applySelectionToLogOutline() {
    QItemSelectionModel* selection = logOutline_->selectionModel();
    // With no selected log the index stays invalid, and the branch below clears the selection.
    const QModelIndex row = selectedLog_ ? outlineModel_->indexOf(*selectedLog_) : QModelIndex();
    if (!row.isValid()) {
        selection->clearSelection();
        return;
    }
    selection->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    selection->setCurrentIndex(row, QItemSelectionModel::NoUpdate);
}

void TWKLogVC::outlineSelectionChanged() {
    const QModelIndexList rows = logOutline_->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        setSelectedLog(std::nullopt);
        return;
    }
    // The view is in single selection mode, so this is not expected; the selected log stays as it
    // was.
    if (rows.size() > 1) {
        QVLog(8, "Unexpected count for outline view selection");
        return;
    }
    if (std::optional<TWKLogReference> reference = outlineModel_->reference(rows.front())) {
        setSelectedLog(std::move(reference));
    } else {
        QVLog(8, "uNExPEcT\u2211d");
    }
}

int32_t TWKLogVC::minLevel() const {
    // Read from the preferences at each use. The table model keeps the level last applied, and
    // minLevelChanged compares the two.
    return static_cast<int32_t>(platform::Defaults::standard().integerForKey(kTWKPrefsMinLogLevel));
}

void TWKLogVC::reloadTable() {
    if (!isViewLoaded()) return;
    // A reset can move the scroll bar. A reader at 300 of 900 whose bar drops to 0 of 0 would
    // otherwise count as being at the end, and the table would start to follow.
    ++selfScrolling_;
    tableModel_->setLog(selectedEventLog_, minLevel());
    if (pinned_) scrollToEnd();
    --selfScrolling_;
    // A model reset drops the table's selection without a signal, so the details have to be
    // brought up to date here.
    populateDetails();
}

void TWKLogVC::logChanged() {
    if (!isViewLoaded()) return;
    ++selfScrolling_;
    // New events at the tail are inserted, which keeps the selected row; a cleared log causes a
    // reset, which loses it. The call to populateDetails below covers both cases.
    tableModel_->refresh();
    if (pinned_) scrollToEnd();
    --selfScrolling_;
    populateDetails();
}

void TWKLogVC::minLevelChanged() {
    if (!isViewLoaded()) return;
    const int32_t level = minLevel();
    // A notification that leaves the level as it is must not reset the table, as that would lose
    // the selected row.
    if (level == tableModel_->minLevel()) return;
    QScrollBar* bar = logTable_->verticalScrollBar();
    const int value = bar->value();
    ++selfScrolling_;
    tableModel_->setMinLevel(level);
    // The view lays out its rows later by default. Doing it now gives the bar the range of the new
    // rows, so the old value can be restored: 900 stays 900 if it fits, and with a new maximum of
    // 400 it becomes 400. This path does not go to the end even when pinned_ is set, and it leaves
    // pinned_ unchanged.
    static_cast<TWKLogTableView*>(logTable_)->layoutNow();
    bar->setValue(value);
    --selfScrolling_;
    populateDetails();
}

void TWKLogVC::scrolled() {
    if (selfScrolling_ != 0) return;
    const QScrollBar* bar = logTable_->verticalScrollBar();
    // At a maximum of 1000, value 996 leaves 4 pixels and follows; 995 leaves 5 and does not. A
    // list that fits the viewport has 0 of 0 and follows.
    pinned_ = bar->maximum() - bar->value() < 5;
}

void TWKLogVC::scrollToEnd() {
    if (tableModel_->rowCount() == 0) return;
    // A counter and not a flag, because reloadTable and logChanged call this with it already
    // raised: it goes from 1 to 2 and back to 1, so their own protection lasts until they finish.
    ++selfScrolling_;
    logTable_->scrollToBottom();
    --selfScrolling_;
}

void TWKLogVC::populateDetails() {
    if (!isViewLoaded()) return;
    const QModelIndexList rows = logTable_->selectionModel()->selectedRows();
    // Either no selected row or a row outside the snapshot gives null here, and the branch below
    // empties all the fields.
    const std::shared_ptr<const QVEvent> event = rows.isEmpty() ? nullptr : tableModel_->eventAt(rows.front().row());
    if (event == nullptr) {
        logEventText_->clear();
        logEventTypeView_->setType(0);
        logEventDateFieldLocal_->clear();
        logEventDateFieldGMT_->clear();
        return;
    }
    ui::setPlainText(logEventDateFieldGMT_, QString::fromStdString(platform::dateDescription(event->timestamp())));
    // Worked out once, when the details are filled, while the table's date cells are worked out at
    // each repaint.
    ui::setPlainText(logEventDateFieldLocal_, TWKRelativeDateText(event->timestamp(), std::chrono::system_clock::now(),
                                                                  QLocale(), QTimeZone::systemTimeZone()));
    logEventTypeView_->setType(TWKLogCapsuleType(event->level()));
    // The text is shown with its line breaks, which the table replaces by spaces.
    logEventText_->setPlainText(QString::fromStdString(event->string()));
}

void TWKLogVC::clear() {
    if (selectedEventLog_ == nullptr) {
        TWKBeep();
        return;
    }
    // The table is not touched here; its rows change when logChanged or a reload takes a new
    // snapshot.
    selectedEventLog_->clear();
}

void TWKLogVC::exportLog() {
    if (selectedEventLog_ == nullptr) {
        TWKBeep();
        return;
    }
    // The application's log is recognised by its address, and this decides the proposed file name.
    const bool application = selectedEventLog_.get() == &QVEventLog::sharedEventLog();
    const QString proposed = ui::localized(application ? "Tarnwick log.txt" : "Tarnwick VPN log.txt");
    QWidget* parent = isViewLoaded() ? view()->window() : nullptr;
    const std::optional<std::filesystem::path> path = TWKFilePanels::save(parent, proposed, QStringLiteral("txt"), true);
    if (!path) return;
    // Taken after the panel has closed, so events logged while it was open are asked for too. The
    // text comes from the log itself and not from the table's snapshot, so the table's minimum
    // level is not applied here.
    const std::string text = selectedEventLog_->stringRepresentation();
    platform::ErrorPtr error;
    if (!platform::fs::writeFileAtomically(*path, text, 0644, &error)) {
        platform::Error shown;
        // A failure may come without an error object; a default one is then presented, so the user
        // still learns of it.
        if (error != nullptr) shown = *error;
        TWKPresentError(shown);
    }
}

void TWKLogVC::deleteAll() {
    TWKVPNLog::sharedVPNLog().clear();
    QVEventLog::sharedEventLog().clear();
    // The logs are cleared even when there is no view; what follows only concerns the display.
    if (!isViewLoaded()) return;
    // Fetched after the clearing, because a reload of the outline makes earlier indexes invalid.
    // The application's row exists whatever connection logs are left, so there is a row to select.
    const QModelIndex app = outlineModel_->index(0, 0, outlineModel_->groupIndex(TWKLogOutlineModel::kAppGroup));
    logOutline_->selectionModel()->select(app, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    logOutline_->selectionModel()->setCurrentIndex(app, QItemSelectionModel::NoUpdate);
    // Needed when the application's log was selected already: the log reference does not change
    // then, no reload is queued, and a selected event would stay in the details.
    logTable_->clearSelection();
}
