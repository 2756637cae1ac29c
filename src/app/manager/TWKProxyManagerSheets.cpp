/*
 * Builds the three sheets the server manager puts over its window and turns their buttons into
 * calls on the presenter. The new-server and delete sheets find the manager through the presenting
 * link, so without a presenting manager they create and delete nothing. They end themselves
 * through the manager, which also clears its own pointer to them. The back-to-basic sheet knows
 * nothing of the manager: it asks whichever controller presents it to dismiss it and reports the
 * answer through one of two stored callbacks.
 */
#include "app/manager/TWKProxyManagerSheets.hpp"

#include <QtGui/QIcon>
#include <QtGui/QPixmap>
#include <QtGui/QStandardItemModel>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableView>
#include <QtWidgets/QVBoxLayout>

#include "app/manager/TWKProxyManagerVC.hpp"
#include "app/support/TWKBeep.hpp"
#include "app/support/TWKPresentError.hpp"
#include "console/TWKGraphics.hpp"
#include "ui/Text.hpp"

namespace {

// Auto-default is turned off because a push button inside a dialog otherwise reacts to Enter.
// Buttons land in the row in the order of the calls, so a stretch added between two calls splits
// them into a left and a right group.
QPushButton* addButton(QHBoxLayout* row, QWidget* parent, const QString& title, const char* name) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    row->addWidget(button);
    return button;
}

// Renders the first PDF page once per pixel ratio, so the icon stays sharp on dense screens. Ratio
// 2.0 gives a 64 by 64 pixel image that still counts as 32 by 32 in layout units. An unknown logo,
// or one without a PDF, gives an empty icon, and the table row then shows its text alone.
QIcon prototypeIcon(const std::string& logo) {
    std::optional<TWKImage> image = TWKGraphics::platformImageNamed(logo);
    if (!image || image->pdf == nullptr) return {};
    QIcon icon;
    for (qreal ratio : {1.0, 2.0}) {
        QImage page = image->pdf->createCGImageForPage(1, QSizeF(32 * ratio, 32 * ratio));
        if (page.isNull()) continue;
        // Without this the 64 pixel image would be taken for a larger icon instead of a denser
        // one.
        page.setDevicePixelRatio(ratio);
        icon.addPixmap(QPixmap::fromImage(page));
    }
    return icon;
}

}  // namespace

// --- new server ---

TWKNewProxySheetVC::TWKNewProxySheetVC(QObject* parent) : ui::ViewController(parent) {}

TWKProxyManagerVC* TWKNewProxySheetVC::manager() const {
    return dynamic_cast<TWKProxyManagerVC*>(presentingViewController());
}

// The table is filled straight from proxyTypes(), one row per prototype in the same order.
// create() relies on that, since it passes on the bare row number as the prototype index.
void TWKNewProxySheetVC::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("newProxySheet"));
    root->setWindowTitle(ui::localized("New Server"));
    auto* layout = new QVBoxLayout(root);
    auto* title = new QLabel(ui::localized("Choose the kind of server to add:"), root);
    title->setTextFormat(Qt::PlainText);
    layout->addWidget(title);
    table_ = new QTableView(root);
    table_->setObjectName(QStringLiteral("newProxyTableIdent"));
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->horizontalHeader()->hide();
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->setDefaultSectionSize(40);
    table_->setIconSize(QSize(32, 32));
    table_->setShowGrid(false);
    auto* model = new QStandardItemModel(table_);
    for (const TWKProxyPrototype& prototype : TWKProxyManagerVC::proxyTypes()) {
        auto* item = new QStandardItem(prototypeIcon(prototype.logo), ui::qs(prototype.name));
        // The role holds the service type, but creation goes by row, so sorting or filtering this
        // model would break the link to proxyTypes().
        item->setData(static_cast<int>(prototype.type), Qt::UserRole);
        model->appendRow(item);
    }
    table_->setModel(model);
    // Room for four rows of the 40 pixel section height set above, plus 4 pixels: 164 in all. A
    // longer prototype list scrolls unless this grows too.
    table_->setMinimumSize(320, 4 * 40 + 4);
    layout->addWidget(table_);
    auto* row = new QHBoxLayout;
    QPushButton* cancelButton = addButton(row, root, ui::localized("Cancel"), "cancel");
    QPushButton* importButton = addButton(row, root, ui::localized("Import…"), "import");
    row->addStretch(1);
    btnCreate_ = addButton(row, root, ui::localized("Create"), "btnCreate");
    btnCreate_->setEnabled(false);
    layout->addLayout(row);
    connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
    connect(importButton, &QPushButton::clicked, this, [this] { import(); });
    connect(btnCreate_, &QPushButton::clicked, this, [this] { create(); });
    connect(table_, &QTableView::doubleClicked, this, [this] { doubleClickTable(); });
    // Create starts disabled and follows the selection from here on. The connection has to come
    // after setModel(), which gives the view a new selection model.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { btnCreate_->setEnabled(table_->selectionModel()->hasSelection()); });
    setView(root);
}

void TWKNewProxySheetVC::cancel() {
    if (TWKProxyManagerVC* m = manager()) m->endNewProxySheet();
}

// The manager is fetched before the sheet ends, because manager() depends on the presenting link.
// The sheet goes first so that the import does not start underneath it.
void TWKNewProxySheetVC::import() {
    TWKProxyManagerVC* m = manager();
    if (m == nullptr) return;
    m->endNewProxySheet();
    m->import();
}

// The server is made while the sheet is still up, and the sheet ends afterwards on every path that
// has a manager. The button is disabled without a selection, so the beep is for direct calls.
void TWKNewProxySheetVC::create() {
    TWKProxyManagerVC* m = manager();
    const QModelIndexList rows = table_ != nullptr ? table_->selectionModel()->selectedRows() : QModelIndexList();
    if (rows.isEmpty()) {
        TWKBeep();
    } else if (m != nullptr) {
        m->makeNewProxyOfPrototypeIndex(rows.front().row());
    }
    if (m != nullptr) m->endNewProxySheet();
}

void TWKNewProxySheetVC::doubleClickTable() {
    // The check is repeated here because create() would beep and close the sheet when no row is
    // selected, whereas a stray double click should leave it open.
    if (table_ == nullptr || !table_->selectionModel()->hasSelection()) return;
    create();
}

// --- delete confirmation ---

TWKDeleteProxyConfirmSheetVC::TWKDeleteProxyConfirmSheetVC(QObject* parent) : ui::ViewController(parent) {}

// Cancel and Delete do not touch the server themselves; both go through the manager. The text set
// here still holds its placeholders, and _updateMsg() replaces them at the end of the method.
void TWKDeleteProxyConfirmSheetVC::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("deleteConfirmSheet"));
    root->setWindowTitle(ui::localized("Delete Server"));
    auto* layout = new QVBoxLayout(root);
    msgView_ = new QLabel(root);
    msgView_->setObjectName(QStringLiteral("msgView"));
    msgView_->setTextFormat(Qt::PlainText);
    msgView_->setWordWrap(true);
    msgView_->setMinimumWidth(360);
    msgView_->setText(ui::localized("Delete “<#server#>”?\n\n“<#server#>” and its services will be removed. Ctrl+Z brings "
                                    "it back while the server manager stays open."));
    layout->addWidget(msgView_);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    QPushButton* cancelButton = addButton(row, root, ui::localized("Cancel"), "cancel");
    QPushButton* deleteButton = addButton(row, root, ui::localized("Delete"), "delete");
    layout->addLayout(row);
    connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
    connect(deleteButton, &QPushButton::clicked, this, [this] { deleteProxy(); });
    // The scene's text is the template, read once.
    template_ = msgView_->text();
    setView(root);
    // Fills in a server that was set before the view existed; setProxy() could not show it then,
    // as there was no label yet.
    _updateMsg();
}

void TWKDeleteProxyConfirmSheetVC::setProxy(TWKProxyServerPtr proxy) {
    proxy_ = std::move(proxy);
    _updateMsg();
}

// Works from the untouched template each time, so a second setProxy() still finds its
// placeholders. With a server named Berlin both places in the English text read “Berlin”; a
// missing server or a missing name reads “(null)”.
void TWKDeleteProxyConfirmSheetVC::_updateMsg() {
    if (template_.isEmpty() || msgView_ == nullptr) return;
    const std::optional<std::string> name = proxy_ != nullptr ? proxy_->displayName() : std::nullopt;
    QString text = template_;
    text.replace(QStringLiteral("<#server#>"), name ? ui::qs(*name) : QStringLiteral("(null)"));
    msgView_->setText(text);
}

void TWKDeleteProxyConfirmSheetVC::cancel() {
    if (auto* m = dynamic_cast<TWKProxyManagerVC*>(presentingViewController())) m->endDeleteProxyConfirmSheet();
}

// What gets deleted is the manager's selection at this moment; proxy_ only feeds the message. The
// two agree as long as the selection does not change while the sheet is up.
void TWKDeleteProxyConfirmSheetVC::deleteProxy() {
    auto* m = dynamic_cast<TWKProxyManagerVC*>(presentingViewController());
    if (m == nullptr) return;
    m->endDeleteProxyConfirmSheet();
    platform::ErrorPtr error;
    // A false result without an error object stays silent.
    if (!m->deleteSelectedProxy(&error) && error != nullptr) TWKPresentError(*error);
}

// --- back to basic ---

TWKBackToBasicConfirmSheetVC::TWKBackToBasicConfirmSheetVC(QObject* parent) : ui::ViewController(parent) {}

void TWKBackToBasicConfirmSheetVC::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("backToBasicSheet"));
    auto* layout = new QVBoxLayout(root);
    auto* title = new QLabel(ui::localized("Switch back to basic mode?"), root);
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* text = new QLabel(ui::localized("Your own OpenVPN configuration text will be discarded and the configuration "
                                          "will be made from the server's settings again."),
                            root);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setMinimumWidth(360);
    layout->addWidget(title);
    layout->addWidget(text);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    QPushButton* cancelButton = addButton(row, root, ui::localized("Cancel"), "cancel");
    QPushButton* proceedButton = addButton(row, root, ui::localized("Switch to Basic"), "proceed");
    layout->addLayout(row);
    connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
    connect(proceedButton, &QPushButton::clicked, this, [this] { proceed(); });
    setView(root);
}

// The setters share one mutex with finish(), so a callback can be replaced from another thread
// without finish() reading it half written.
void TWKBackToBasicConfirmSheetVC::setCancelCB(std::function<void()> cb) {
    std::lock_guard g(mutex_);
    cancelCB_ = std::move(cb);
}

void TWKBackToBasicConfirmSheetVC::setProceedCB(std::function<void()> cb) {
    std::lock_guard g(mutex_);
    proceedCB_ = std::move(cb);
}

void TWKBackToBasicConfirmSheetVC::cancel() { finish(&TWKBackToBasicConfirmSheetVC::cancelCB_); }

void TWKBackToBasicConfirmSheetVC::proceed() { finish(&TWKBackToBasicConfirmSheetVC::proceedCB_); }

// Shared end of both answers; the member pointer picks which callback runs. Without a presenter
// there is nothing to dismiss, but the callback still runs.
void TWKBackToBasicConfirmSheetVC::finish(std::function<void()> TWKBackToBasicConfirmSheetVC::*block) {
    std::function<void()> cb;
    {
        std::lock_guard g(mutex_);
        // Copied under the lock and called after it is released. A callback that sets a new one on
        // this sheet would otherwise deadlock, since std::mutex cannot be locked twice by one
        // thread. The copy also keeps the call independent of the sheet's own members.
        cb = this->*block;
    }
    // The sheet is released after this turn; the block runs once it is gone from the screen.
    if (ui::ViewController* presenter = presentingViewController()) presenter->dismissController(this);
    if (cb) cb();
}
