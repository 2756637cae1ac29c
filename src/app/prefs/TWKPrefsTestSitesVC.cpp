/*
 * Keeps the custom test hosts in step between the stored setting, a list model and the table that
 * edits it. SUDToAC copies the setting into the model when the view loads; after that the model's
 * row and data signals run ACToSUD, which rewrites the whole list. loading_ mutes that path while
 * code changes the model in several steps, so addHost and removeHost write once at their end. The
 * preset and the time-out take no part in this, since their bindings talk to the settings
 * directly.
 */
#include "TWKPrefsTestSitesVC.hpp"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtCore/QItemSelectionModel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableView>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "app/TWKAppPrefs.hpp"
#include "app/support/TWKBeep.hpp"
#include "app/support/TWKBindings.hpp"
#include "platform/defaults.hpp"
#include "ui/Text.hpp"


namespace {

constexpr char kPlaceholderHost[] = "www.example.com";

}  // namespace

// --- TWKTestSitesModel ---

int TWKTestSitesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(hosts_.size());
}

QVariant TWKTestSitesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= hosts_.size()) return {};
    if (role == Qt::DisplayRole || role == Qt::EditRole) return hosts_.at(index.row());
    return {};
}

bool TWKTestSitesModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole || index.row() >= hosts_.size()) return false;
    const QString text = value.toString();
    // An edit that leaves the text as it was ends here: no dataChanged, so no rewrite of the
    // setting.
    if (hosts_[index.row()] == text) return false;
    hosts_[index.row()] = text;
    emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
    return true;
}

Qt::ItemFlags TWKTestSitesModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable : Qt::NoItemFlags;
}

QVariant TWKTestSitesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && section == 0 && role == Qt::DisplayRole) return ui::localized("Host");
    return {};
}

bool TWKTestSitesModel::insertRows(int row, int count, const QModelIndex& parent) {
    if (parent.isValid() || row < 0 || row > hosts_.size() || count <= 0) return false;
    beginInsertRows({}, row, row + count - 1);
    for (int i = 0; i < count; ++i) hosts_.insert(row, QString());
    endInsertRows();
    return true;
}

bool TWKTestSitesModel::removeRows(int row, int count, const QModelIndex& parent) {
    // The sum is the row after the last one removed: with 5 hosts, row 3 and count 2 pass, while
    // row 4 and count 2 are refused before any signal goes out.
    if (parent.isValid() || row < 0 || count <= 0 || row + count > hosts_.size()) return false;
    beginRemoveRows({}, row, row + count - 1);
    hosts_.remove(row, count);
    endRemoveRows();
    return true;
}

void TWKTestSitesModel::resetHosts(QStringList hosts) {
    // A reset instead of row signals: views drop their indexes and reread the list, and none of
    // the handlers connected in viewDidLoad run.
    beginResetModel();
    hosts_ = std::move(hosts);
    endResetModel();
}

// --- TWKPrefsTestSitesVC ---

void TWKPrefsTestSitesVC::loadView() {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    auto* form = new QFormLayout;
    auto* preset = new QComboBox(view);
    preset->setObjectName(kTWKPrefsTestMatrixPreset);
    const std::pair<const char*, const char*> presets[] = {
        {"Assorted", "assorted"}, {"Top sites", "top"}, {"Journalism", "journalism"},
        {"Social", "social"},     {"My own list", "custom"},
    };
    for (const auto& [title, tag] : presets) preset->addItem(ui::localized(title), QString::fromLatin1(tag));
    // Bound only once the items are in. Binding looks up the stored tag at once; in an empty list
    // it would find nothing, and the first item added would then show as the choice.
    bindComboTag(preset, kTWKPrefsTestMatrixPreset);
    form->addRow(ui::plainLabel(ui::localized("Test sites:")), preset);
    auto* timeout = new QDoubleSpinBox(view);
    timeout->setObjectName(kTWKPrefsKeyMatrixTimeout);
    timeout->setDecimals(0);
    timeout->setRange(5, 120);
    timeout->setSuffix(" s");
    bindSpinBox(timeout, kTWKPrefsKeyMatrixTimeout);
    form->addRow(ui::plainLabel(ui::localized("Time-out:")), timeout);
    layout->addLayout(form);

    model_ = new TWKTestSitesModel(this);
    table_ = new QTableView(view);
    table_->setObjectName("testSitesTable");
    table_->setModel(model_);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                            QAbstractItemView::SelectedClicked);
    table_->installEventFilter(this);
    layout->addWidget(table_, 1);

    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton("+", view);
    add->setObjectName("btn_addHost");
    add->setAccessibleName(ui::localized("Add host"));
    auto* remove = new QPushButton("−", view);
    remove->setObjectName("btn_removeHost");
    remove->setAccessibleName(ui::localized("Remove host"));
    for (QPushButton* b : {add, remove}) {
        b->setFixedWidth(32);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, [this] { addHost(); });
    connect(remove, &QPushButton::clicked, this, [this] { removeHost(); });
    setView(view);
}

void TWKPrefsTestSitesVC::viewDidLoad() {
    // These handlers catch edits made in the table as well as changes made through the model. They
    // stay connected throughout; a method that changes the model in steps sets loading_ rather
    // than disconnecting them.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(model_, signal, this, [this] { ACToSUD(); });
    connect(model_, &QAbstractItemModel::rowsMoved, this, [this] { ACToSUD(); });
    connect(model_, &QAbstractItemModel::dataChanged, this, [this] { ACToSUD(); });
    SUDToAC();
}

void TWKPrefsTestSitesVC::SUDToAC() {
    QStringList hosts;
    if (std::optional<platform::Value> list = platform::Defaults::standard().arrayForKey(kTWKPrefsCustomSites)) {
        for (const platform::Value& entry : *list) {
            // Entries that give no string are left out of the table, and so also out of the list
            // that ACToSUD next writes. An absent setting gives an empty table.
            if (std::optional<std::string> host = platform::json::asString(entry)) hosts << QString::fromStdString(*host);
        }
    }
    loading_ = true;
    model_->resetHosts(std::move(hosts));
    loading_ = false;
    table_->clearSelection();
}

void TWKPrefsTestSitesVC::ACToSUD() {
    // Without this, removing three rows would write the list three times, twice in a half-finished
    // state.
    if (loading_) return;
    platform::Value list = platform::Value::array();
    for (const QString& host : model_->hosts()) list.push_back(host.toStdString());
    platform::Defaults::standard().setObject(kTWKPrefsCustomSites, std::move(list));
}

void TWKPrefsTestSitesVC::addHost() {
    const int rows = model_->rowCount();
    // Tested before adding, so the button fills the table up to 1001 rows and beeps from then on.
    // The limit applies here only: SUDToAC loads a longer stored list whole.
    if (rows >= kMaxRowsForAdd) {
        TWKBeep();
        return;
    }
    // One write for the new row: inserted already holding its placeholder.
    loading_ = true;
    model_->insertRows(rows, 1);
    // The index can be made only after the insertion; until the row exists it would be invalid and
    // setData would refuse it.
    model_->setData(model_->index(rows), QString::fromLatin1(kPlaceholderHost), Qt::EditRole);
    loading_ = false;
    // Written before the editor opens, so the placeholder stays stored if the user cancels the
    // edit. A changed name is committed through setData and written then.
    ACToSUD();
    const QModelIndex index = model_->index(rows);
    table_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table_->scrollTo(index);
    table_->edit(index);
}

void TWKPrefsTestSitesVC::removeHost() {
    QModelIndexList selected = table_->selectionModel()->selectedRows();
    if (selected.isEmpty()) return;
    std::vector<int> rows;
    for (const QModelIndex& i : selected) rows.push_back(i.row());
    // Highest row first, so a removal never shifts a row still to come. For rows 1 and 3, removing
    // 1 first would move the old row 3 to 2, and the next step would delete the old row 4 instead.
    std::sort(rows.rbegin(), rows.rend());
    loading_ = true;
    for (int row : rows) model_->removeRows(row, 1);
    loading_ = false;
    ACToSUD();
}

bool TWKPrefsTestSitesVC::eventFilter(QObject* watched, QEvent* event) {
    // An open editor has the focus and takes its own keys; these reach the table only without one.
    if (watched == table_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
            removeHost();
            // The key counts as handled even when nothing was selected, so the table does not act
            // on it as well.
            return true;
        }
    }
    return ui::ViewController::eventFilter(watched, event);
}
