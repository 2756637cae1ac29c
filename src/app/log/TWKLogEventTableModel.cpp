/*
 * Turns a log's events into table rows by way of a copied list, so what a view reads stays the
 * same between model signals. A new log or level takes a fresh list and resets the model, while
 * refresh compares the fresh list with the old one and inserts rows where it can. Cell reads go
 * through eventAt, which holds the bounds check for the whole model. The free functions for kinds
 * and date texts do not depend on the model, and the details pane uses them too.
 */
#include "app/log/TWKLogEventTableModel.hpp"

#include <QtCore/QDateTime>

#include <chrono>

#include "quarvel/QVEventLog.hpp"
#include "ui/Text.hpp"

int TWKLogStatusDotType(int32_t level) {
    switch (level) {
        case 1: return 1;
        case 2: return 2;
        case 4: return 3;
        case 8: return 4;
        default: return 0;
    }
}

int TWKLogCapsuleType(int32_t level) {
    const int dot = TWKLogStatusDotType(level);
    // Only the four exact values have a dot of their own: level 3 gives dot 0 and therefore
    // capsule 4, the same as level 8.
    return dot == 0 ? 4 : dot;
}

QString TWKRelativeDateText(platform::Date timestamp, platform::Date now, const QLocale& locale, const QTimeZone& zone) {
    const auto toZone = [&zone](platform::Date date) {
        const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
        return QDateTime::fromMSecsSinceEpoch(ms, zone);
    };
    // Both times are put in the same zone before their days are compared. An event of 23:50 seen
    // at 00:10 reads "Yesterday" though it is twenty minutes old, and one dated tomorrow gets the
    // short date.
    const QDateTime when = toZone(timestamp);
    const QDate today = toZone(now).date();
    const QString time = locale.toString(when.time(), QLocale::ShortFormat);
    if (when.date() == today) return ui::localized("Today") + QStringLiteral(", ") + time;
    if (when.date() == today.addDays(-1)) return ui::localized("Yesterday") + QStringLiteral(", ") + time;
    return locale.toString(when.date(), QLocale::ShortFormat) + QStringLiteral(", ") + time;
}

TWKLogEventTableModel::TWKLogEventTableModel(QObject* parent)
    : QAbstractTableModel(parent), now_([] { return std::chrono::system_clock::now(); }) {}

std::vector<std::shared_ptr<const QVEvent>> TWKLogEventTableModel::take() const {
    if (log_ == nullptr) return {};
    return log_->eventsGreaterThanOrEqualToLevel(minLevel_);
}

void TWKLogEventTableModel::reset() {
    beginResetModel();
    snapshot_ = take();
    endResetModel();
}

void TWKLogEventTableModel::setLog(std::shared_ptr<QVEventLog> log, int32_t minLevel) {
    log_ = std::move(log);
    minLevel_ = minLevel;
    reset();
}

void TWKLogEventTableModel::setMinLevel(int32_t minLevel) {
    minLevel_ = minLevel;
    reset();
}

void TWKLogEventTableModel::refresh() {
    std::vector<std::shared_ptr<const QVEvent>> fresh = take();
    const size_t old = snapshot_.size();
    bool extends = fresh.size() >= old;
    // Shared pointers compare by address, so an equal text in another event object counts as a
    // change. Old [a, b] against fresh [a, b, c, d] extends; against [b, c] it does not, and the
    // model resets.
    for (size_t i = 0; extends && i < old; ++i) extends = fresh[i] == snapshot_[i];
    if (!extends) {
        beginResetModel();
        snapshot_ = std::move(fresh);
        endResetModel();
        return;
    }
    // Without this return an unchanged list of 2 would announce rows 2 to 1, which is not a valid
    // range.
    if (fresh.size() == old) return;
    // The last row is inclusive: growing from 2 to 4 events announces rows 2 to 3. The list must
    // be swapped between the begin and end calls.
    beginInsertRows({}, static_cast<int>(old), static_cast<int>(fresh.size()) - 1);
    snapshot_ = std::move(fresh);
    endInsertRows();
}

std::shared_ptr<const QVEvent> TWKLogEventTableModel::eventAt(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= snapshot_.size()) return nullptr;
    return snapshot_[static_cast<size_t>(row)];
}

int TWKLogEventTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(snapshot_.size());
}

int TWKLogEventTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TWKLogEventTableModel::data(const QModelIndex& index, int role) const {
    // An invalid index has row -1, so eventAt answers null for it as well.
    const std::shared_ptr<const QVEvent> event = eventAt(index.row());
    if (event == nullptr || index.parent().isValid()) return {};
    switch (index.column()) {
        case StatusColumn:
            if (role == DotTypeRole) return TWKLogStatusDotType(event->level());
            return {};
        case DateColumn:
            if (role == Qt::DisplayRole) {
                // Worked out at each request, so a repaint after midnight turns "Today" into
                // "Yesterday" with no model change.
                return TWKRelativeDateText(event->timestamp(), now_(), QLocale(), QTimeZone::systemTimeZone());
            }
            return {};
        case LogLineColumn:
            if (role == Qt::DisplayRole) {
                QString text = QString::fromStdString(event->string());
                // Keeps the message on one line of the fixed-height row; "\r\n" becomes two
                // spaces.
                text.replace(QLatin1Char('\r'), QLatin1Char(' '));
                text.replace(QLatin1Char('\n'), QLatin1Char(' '));
                return text;
            }
            return {};
        default:
            return {};
    }
}

QVariant TWKLogEventTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case DateColumn: return ui::localized("Date");
        case LogLineColumn: return ui::localized("Message");
        default: return {};
    }
}
