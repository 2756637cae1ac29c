/*
 * Presents the logs as a two-level tree without node objects: a position is fully described by its
 * row and its internal id. index, parent and groupIndex build and undo the same id arithmetic, so
 * they have to change together. The connection rows come from a copied list of identifiers, which
 * reload replaces. reference and indexOf translate between rows and log references, and this lets
 * a selection be found again after a reload.
 */
#include "app/log/TWKLogOutlineModel.hpp"

#include <QtGui/QFont>

#include "core/TWKVPNLog.hpp"
#include "ui/Text.hpp"

namespace {

// Internal ids: 1 and 2 the groups, 11 and 12 the rows below them.
constexpr quintptr kGroupId = 1;
// A child's id is 11 plus its group's number, and subtracting 11 gives the group back. Group ids
// must stay below 11, because isGroup and parent tell the two levels apart by that bound.
constexpr quintptr kChildId = 11;

}  // namespace

TWKLogOutlineModel::TWKLogOutlineModel(QObject* parent) : QAbstractItemModel(parent) {
    uuids_ = TWKVPNLog::sharedVPNLog().UUIDs();
}

void TWKLogOutlineModel::reload() {
    // A reset makes views drop their selection and expansion, so the caller has to restore both.
    beginResetModel();
    uuids_ = TWKVPNLog::sharedVPNLog().UUIDs();
    endResetModel();
}

QModelIndex TWKLogOutlineModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    if (!parent.isValid()) return row < 2 ? createIndex(row, 0, kGroupId + static_cast<quintptr>(row)) : QModelIndex();
    if (!isGroup(parent) || row >= rowCount(parent)) return {};
    // The id names the parent's group and not the row itself: all connection rows share id 12 and
    // differ by row.
    return createIndex(row, 0, kChildId + static_cast<quintptr>(parent.row()));
}

QModelIndex TWKLogOutlineModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() < kChildId) return {};
    // Id 12 gives group 1, whose index has row 1 and id 2. That equals what index returns for the
    // same group, as model indexes compare by row, column, id and model.
    const int group = static_cast<int>(child.internalId() - kChildId);
    return groupIndex(group);
}

QModelIndex TWKLogOutlineModel::groupIndex(int group) const {
    if (group != kAppGroup && group != kVPNGroup) return {};
    return createIndex(group, 0, kGroupId + static_cast<quintptr>(group));
}

bool TWKLogOutlineModel::isGroup(const QModelIndex& index) const {
    return index.isValid() && index.internalId() >= kGroupId && index.internalId() < kChildId;
}

int TWKLogOutlineModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return 2;
    if (!isGroup(parent)) return 0;
    return parent.row() == kAppGroup ? 1 : static_cast<int>(uuids_.size());
}

int TWKLogOutlineModel::columnCount(const QModelIndex&) const { return 1; }

std::optional<TWKLogReference> TWKLogOutlineModel::reference(const QModelIndex& index) const {
    if (!index.isValid() || isGroup(index)) return std::nullopt;
    const int group = static_cast<int>(index.internalId() - kChildId);
    if (group == kAppGroup) return TWKLogReference();
    // An index kept from before a reload may lie past the end of the new list.
    if (index.row() < 0 || static_cast<size_t>(index.row()) >= uuids_.size()) return std::nullopt;
    return TWKLogReference(uuids_[static_cast<size_t>(index.row())]);
}

QModelIndex TWKLogOutlineModel::indexOf(const TWKLogReference& reference) const {
    for (int group : {kAppGroup, kVPNGroup}) {
        const QModelIndex parent = groupIndex(group);
        for (int row = 0; row < rowCount(parent); ++row) {
            const QModelIndex candidate = index(row, 0, parent);
            // Equality covers helperLog too, so a reference with that flag set matches no row.
            if (this->reference(candidate) == reference) return candidate;
        }
    }
    return {};
}

QVariant TWKLogOutlineModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    if (isGroup(index)) {
        if (role == Qt::DisplayRole) {
            return ui::localized(index.row() == kAppGroup ? "Tarnwick Logs" : "VPN Logs").toUpper();
        }
        if (role == Qt::FontRole) {
            QFont font;
            font.setBold(true);
            // Derived from the default font's size: 10 points become 8.5.
            font.setPointSizeF(font.pointSizeF() * 0.85);
            return font;
        }
        return {};
    }
    if (role != Qt::DisplayRole) return {};
    const std::optional<TWKLogReference> ref = reference(index);
    if (!ref) return {};
    if (!ref->vpnUUID) return ui::localized("App log");
    return QStringLiteral("OpenVPN %1").arg(QString::fromStdString(ref->vpnUUID->string()));
}

Qt::ItemFlags TWKLogOutlineModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    if (isGroup(index)) return Qt::ItemIsEnabled;
    // Telling the view that there are no children spares it from asking for them.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}
