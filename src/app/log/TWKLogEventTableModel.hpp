#pragma once

// The log window's table: a snapshot of the selected log's events at or above the minimum level, oldest
// first. Rows are read from the snapshot only; it is replaced when the log, the level or the log's events
// change (refresh). A refresh whose new list starts with the same events as the old one inserts the tail,
// anything else resets the model.
#include <QtCore/QAbstractTableModel>
#include <QtCore/QLocale>
#include <QtCore/QString>
#include <QtCore/QTimeZone>

#include <functional>
#include <memory>
#include <vector>

#include "platform/date.hpp"
#include "quarvel/QVEvent.hpp"

class QVEventLog;

// The status dot kind of an event level: 1 Debug 1, 2 Notice 2, 4 Warning 3, 8 ERROR 4, anything else 0.
int TWKLogStatusDotType(int32_t level);
// The details capsule kind: as the dot, but 4 for every other level.
int TWKLogCapsuleType(int32_t level);

// "Today, <short time>", "Yesterday, <short time>" (by the local calendar day of now in the zone), else
// the short date, ", " and the short time.
QString TWKRelativeDateText(platform::Date timestamp, platform::Date now, const QLocale& locale, const QTimeZone& zone);

class TWKLogEventTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { StatusColumn = 0, DateColumn = 1, LogLineColumn = 2, ColumnCount = 3 };
    // The status column's dot kind (int).
    static constexpr int DotTypeRole = Qt::UserRole + 1;

    explicit TWKLogEventTableModel(QObject* parent = nullptr);

    // A new log or level: a new snapshot, a model reset. A null log gives no rows.
    void setLog(std::shared_ptr<QVEventLog> log, int32_t minLevel);
    void setMinLevel(int32_t minLevel);
    // The log's events changed: a new snapshot, applied as an insertion of the tail when it extends the old.
    void refresh();

    const std::shared_ptr<QVEventLog>& log() const { return log_; }
    int32_t minLevel() const { return minLevel_; }
    // Null for a row outside the snapshot.
    std::shared_ptr<const QVEvent> eventAt(int row) const;
    // The clock of the date column (tests).
    void setNow(std::function<platform::Date()> now) { now_ = std::move(now); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<std::shared_ptr<const QVEvent>> take() const;
    void reset();

    std::shared_ptr<QVEventLog> log_;
    int32_t minLevel_ = 2;
    std::vector<std::shared_ptr<const QVEvent>> snapshot_;
    std::function<platform::Date()> now_;
};
