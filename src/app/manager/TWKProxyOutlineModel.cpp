/*
 * Presents the store's servers as a two-level tree, with fixed group rows on top and server rows
 * beneath. Row lookups go through the snapshots that refresh() takes, so rows stay stable while
 * the store changes, and a new server or a new sequence appears only after the next refresh(). A
 * dragged server travels as its UUID in plain text. canDropMimeData and dropMimeData both pass
 * that text through validatedDrop, and an accepted drop changes the server's order value, lets the
 * store renumber and posts a notification.
 */
#include "app/manager/TWKProxyOutlineModel.hpp"

#include <QtCore/QMimeData>
#include <QtGui/QIcon>

#include "app/TWKAppNotifications.hpp"
#include "app/manager/TWKProxyOutlineDelegate.hpp"
#include "console/TWKGraphics.hpp"
#include "platform/notifications.hpp"
#include "platform/uuid.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Text.hpp"

// childIndex is the gap the server lands in, counted before it moves. With orders 1, 2, 3, index 0
// gives 0.9, index 1 gives 1 + 0.5 × (2 − 1) = 1.5, and index 3 or more gives 3.1.
std::optional<double> TWKProxyDropOrder(const std::vector<float>& groupOrders, int64_t childIndex) {
    const auto n = static_cast<int64_t>(groupOrders.size());
    // back() and front() need at least one element, so an empty group has to leave first.
    if (n == 0) return std::nullopt;
    if (childIndex >= n) return static_cast<double>(groupOrders.back()) + 0.1;
    if (childIndex <= 0) return static_cast<double>(groupOrders.front()) - 0.1;
    const float p = groupOrders[static_cast<size_t>(childIndex - 1)];
    const float q = groupOrders[static_cast<size_t>(childIndex)];
    const float difference = q - p;
    return static_cast<double>(p) + 0.5 * static_cast<double>(difference);
}

namespace {

// Group rows carry 0 as internal id; server rows their group's number + 1.
constexpr quintptr kGroupId = 0;

// Text dragged from elsewhere has this format too, so the format alone says nothing about the
// content; validatedDrop decides by UUID and store lookup.
const char* const kMimeType = "text/plain";

}  // namespace

TWKProxyOutlineModel::TWKProxyOutlineModel(TWKProxyCollection& store, QObject* parent)
    : QAbstractItemModel(parent), store_(store) {}

// The numbers here must stay in step with groupKind and groupTitle, and the strings with the
// literals that validatedDrop compares.
std::string TWKProxyOutlineModel::groupIdentifier(int group) {
    switch (group) {
        case 0: return "tarnwick";
        case 1: return "kez";
        case 2: return "user";
        default: return {};
    }
}

int32_t TWKProxyOutlineModel::groupKind(int group) {
    switch (group) {
        case 0: return TWKProxyTypeTarnwick;
        case 1: return TWKProxyTypeKez;
        case 2: return TWKProxyTypeUser;
        default: return 0;
    }
}

QString TWKProxyOutlineModel::groupTitle(int group, size_t count) {
    QString title;
    switch (group) {
        case 0: title = ui::localized("Tarnwick servers"); break;
        case 1: title = ui::localized("Kez servers"); break;
        case 2: title = ui::localized("Custom servers"); break;
        default: return ui::localized("unknown").toUpper();
    }
    // Upper-casing comes last and covers the whole title: an untranslated "Kez servers" with 4
    // rows reads "KEZ SERVERS (4)".
    return QString(title + QStringLiteral(" (") + QString::number(count) + QLatin1Char(')')).toUpper();
}

void TWKProxyOutlineModel::refresh() {
    // All the snapshots are replaced, so the reset makes attached views drop every index they
    // hold. Indexes taken earlier must not be used afterwards, and a view loses its selection and
    // expanded rows.
    beginResetModel();
    for (int group = 0; group < kGroupCount; ++group) {
        snapshot_[static_cast<size_t>(group)] = store_.orderedProxiesOfTypeMask(groupKind(group));
    }
    endResetModel();
}

// Decodes the internal id: id 2 with row 3 means snapshot_[1][3]. Group rows are turned away
// first, because subtracting 1 from their id 0 would wrap around to a huge unsigned number.
TWKProxyServerPtr TWKProxyOutlineModel::serverAt(const QModelIndex& index) const {
    if (!index.isValid() || index.internalId() == kGroupId || index.model() != this) return nullptr;
    const auto group = static_cast<size_t>(index.internalId() - 1);
    if (group >= snapshot_.size()) return nullptr;
    const TWKProxyArray& servers = snapshot_[group];
    if (index.row() < 0 || static_cast<size_t>(index.row()) >= servers.size()) return nullptr;
    return servers[static_cast<size_t>(index.row())];
}

std::optional<std::string> TWKProxyOutlineModel::groupAt(const QModelIndex& index) const {
    if (!index.isValid() || index.internalId() != kGroupId || index.model() != this) return std::nullopt;
    return groupIdentifier(index.row());
}

// Compares object addresses, not UUIDs, and looks only in the snapshots, so a server added to the
// store since the last refresh() is not found.
QModelIndex TWKProxyOutlineModel::indexOfServer(const TWKProxyServer* server) const {
    if (server == nullptr) return {};
    for (int group = 0; group < kGroupCount; ++group) {
        const TWKProxyArray& servers = snapshot_[static_cast<size_t>(group)];
        for (size_t row = 0; row < servers.size(); ++row) {
            if (servers[row].get() == server) return createIndex(static_cast<int>(row), 0, static_cast<quintptr>(group + 1));
        }
    }
    return {};
}

bool TWKProxyOutlineModel::reloadServer(const TWKProxyServer* server) {
    const QModelIndex row = indexOfServer(server);
    if (!row.isValid()) return false;
    // No roles are given, which means all of them: views read the name, icon and check state
    // again.
    emit dataChanged(row, row);
    return true;
}

QModelIndex TWKProxyOutlineModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    // An invalid parent stands for the invisible root, whose children are the group rows.
    if (!parent.isValid()) return row < kGroupCount ? createIndex(row, 0, kGroupId) : QModelIndex();
    if (parent.internalId() != kGroupId) return {};
    const int group = parent.row();
    if (group < 0 || group >= kGroupCount || static_cast<size_t>(row) >= snapshot_[static_cast<size_t>(group)].size()) return {};
    return createIndex(row, 0, static_cast<quintptr>(group + 1));
}

// Must mirror index(): a server index with id 3 has the group row 2 as its parent, built with the
// same row, column and id that index() would give it.
QModelIndex TWKProxyOutlineModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == kGroupId) return {};
    return createIndex(static_cast<int>(child.internalId() - 1), 0, kGroupId);
}

int TWKProxyOutlineModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return kGroupCount;
    if (parent.column() != 0 || parent.internalId() != kGroupId) return 0;
    const int group = parent.row();
    if (group < 0 || group >= kGroupCount) {
        QVLog(8, "UnExPeCtEd group row {}", group);
        return 0;
    }
    return static_cast<int>(snapshot_[static_cast<size_t>(group)].size());
}

int TWKProxyOutlineModel::columnCount(const QModelIndex&) const { return 1; }

QVariant TWKProxyOutlineModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    if (index.internalId() == kGroupId) {
        if (role == Qt::DisplayRole) return groupTitle(index.row(), snapshot_[static_cast<size_t>(index.row())].size());
        return {};
    }
    TWKProxyServerPtr server = serverAt(index);
    if (server == nullptr) return {};
    switch (role) {
        case Qt::DisplayRole: {
            const std::optional<std::string> name = server->displayName();
            return name ? ui::qs(*name) : ui::localized("unknown");
        }
        case Qt::DecorationRole:
            return TWKGraphics::sharedGraphics()->imageForProxy(server, TWKProxyImageVarietyServerIcon, QSizeF(64, 64));
        case Qt::CheckStateRole:
            // Item views expect this role as a plain int, hence the cast.
            return static_cast<int>(TWKProxyOutlineCellView::checkStateFor(*server));
        default:
            return {};
    }
}

// The new state goes to the server object itself. The snapshot refers to that same object, so
// data() returns the new check state without a refresh().
bool TWKProxyOutlineModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole) return false;
    TWKProxyServerPtr server = serverAt(index);
    if (server == nullptr) return false;
    TWKProxyOutlineCellView(server).toggleEnable(static_cast<Qt::CheckState>(value.toInt()));
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

// Groups accept drops and servers do not, so a drop between two servers arrives with the group as
// parent and the gap as row.
Qt::ItemFlags TWKProxyOutlineModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    if (index.internalId() == kGroupId) return Qt::ItemIsEnabled | Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsUserCheckable;
}

QStringList TWKProxyOutlineModel::mimeTypes() const { return {QString::fromLatin1(kMimeType)}; }

// Only the first index counts, and the caller takes ownership of the returned object. A row
// without a server yields a marker text in place of a UUID.
QMimeData* TWKProxyOutlineModel::mimeData(const QModelIndexList& indexes) const {
    if (indexes.isEmpty()) return nullptr;
    auto* data = new QMimeData;
    TWKProxyServerPtr server = serverAt(indexes.front());
    data->setText(server != nullptr ? ui::qs(server->UUID().string()).toUpper() : QStringLiteral("<UNEXPECTEDLY-NIL>"));
    return data;
}

// Shared by the hover check and the drop itself, so both accept the same things. A negative row,
// which Qt passes for a drop onto an item instead of between items, is refused. *kind is written
// only on success.
TWKProxyServerPtr TWKProxyOutlineModel::validatedDrop(const QMimeData* data, int row, const QModelIndex& parent,
                                                      int32_t* kind) const {
    if (data == nullptr || row < 0 || !data->hasText()) return nullptr;
    const std::optional<std::string> group = groupAt(parent);
    if (!group) return nullptr;
    const std::optional<platform::UUID> uuid = platform::UUID::fromString(data->text().toStdString());
    if (!uuid) return nullptr;
    // Parsing and writing the UUID again in upper case gives the lookup the same spelling that
    // mimeData produces.
    TWKProxyServerPtr server = store_.proxyWithUUID(ui::qs(uuid->string()).toUpper().toStdString());
    if (server == nullptr) return nullptr;
    const int32_t type = server->proxyType();
    // The server must already belong to the target group, so a user server held over "tarnwick" is
    // refused. "kez" appears in neither case, so that group takes no drops.
    const bool fits = (*group == "tarnwick" && type == TWKProxyTypeTarnwick) || (*group == "user" && type == TWKProxyTypeUser);
    if (!fits) return nullptr;
    *kind = type;
    return server;
}

bool TWKProxyOutlineModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int,
                                           const QModelIndex& parent) const {
    int32_t kind = 0;
    return validatedDrop(data, row, parent, &kind) != nullptr;
}

bool TWKProxyOutlineModel::dropMimeData(const QMimeData* data, Qt::DropAction, int row, int,
                                        const QModelIndex& parent) {
    int32_t kind = 0;
    TWKProxyServerPtr server = validatedDrop(data, row, parent, &kind);
    if (server == nullptr) return false;
    std::vector<float> orders;
    // The list still contains the dragged server, as the view's rows do. With orders 1, 2, 3,
    // dragging the first server between the other two gives row 2 and the order 2.5.
    for (const TWKProxyServerPtr& s : store_.orderedProxiesOfTypeMask(kind)) {
        orders.push_back(static_cast<float>(s->order().value_or(0)));
    }
    const std::optional<double> order = TWKProxyDropOrder(orders, row);
    if (!order) return false;
    // The new value must be in place before the store renumbers, and the notification follows
    // both, so its observers find the renumbering done.
    server->setOrder(*order);
    store_.renumberProxyOrder();
    platform::NotificationCenter::defaultCenter().post(kTWKProxyParametersChangedNotification, server.get(),
                                                       {{"key", std::string("order")}});
    // After a successful move a Qt item view asks the source model to remove the dragged rows.
    // This class does not override removeRows, and the base version refuses, so the server stays.
    return true;
}
