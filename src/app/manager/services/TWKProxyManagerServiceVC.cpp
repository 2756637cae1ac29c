/*
 * Builds the edit panes for a server's services and keeps their controls in step with the model.
 * While a pane's view is built, each bound control adds a filler that copies the model value into
 * it and connects a signal that writes the user's change back. Assigning a service makes sure the
 * view exists, runs the fillers and then calls update(), so a pane can be reused for another
 * service. The fillers and the write handlers read the same stored service when they run and check
 * whether its server can be edited. The last function registers the panes and two further OpenVPN
 * scenes with the storyboard.
 */
#include "app/manager/services/TWKProxyManagerServiceVC.hpp"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QVBoxLayout>

#include "app/support/TWKBeep.hpp"
#include "core/TWKProxyCollection.hpp"
#include "app/manager/services/TWKProxyManagerOpenVPNPEMEditorVC.hpp"
#include "app/manager/services/TWKProxyManagerOpenVPNTestVC.hpp"
#include "app/manager/services/TWKProxyManagerServiceOpenVPNVC.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"

// Tests for Unicode category Cc, which covers U+0000 to U+001F and U+007F to U+009F. An empty text
// gives false, so clearing a field passes this check.
bool TWKTextHasControlCharacters(const QString& text) {
    for (QChar c : text) {
        if (c.category() == QChar::Other_Control) return true;
    }
    return false;
}

namespace {

// An emptied field is stored as no value, not as an empty string. textOf() is the way back and
// shows both as an empty field.
std::optional<std::string> optionalText(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    return text.toStdString();
}

QString textOf(const std::optional<std::string>& value) { return value ? ui::qs(*value) : QString(); }

// Gives null when the service is of another class. The getters below then show false, 0 or an
// empty text, and the setters do nothing, so a pane given the wrong kind of service changes
// nothing.
template <class T>
T* as(TWKProxyService& service) {
    return dynamic_cast<T*>(&service);
}

}  // namespace

TWKProxyManagerServiceVC::TWKProxyManagerServiceVC(QObject* parent) : ui::ViewController(parent) {}

TWKProxyManagerServiceVC::~TWKProxyManagerServiceVC() = default;

// Builds the frame around what a subclass adds in buildControls(). The bound controls register
// their fillers here, but no values are filled in yet; setProxyService() does that.
void TWKProxyManagerServiceVC::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("servicePane"));
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(0, 0, 0, 0);
    // The settings scroll when the manager's window leaves the pane less height than they need, so the
    // lowest rows and buttons stay reachable.
    auto* scroller = new QScrollArea(root);
    scroller->setObjectName(QStringLiteral("settingsScroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the width of the scroll area. This matters because the horizontal
    // bar is switched off, so content wider than the area could not be scrolled into view.
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    settingsBGView_ = new QWidget(root);
    settingsBGView_->setObjectName(QStringLiteral("settingsBGView"));
    settingsBGView_->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(settingsBGView_);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);
    // Runs before the Delete button exists, so btn_delete() is still null inside a first
    // buildControls() call.
    buildControls(layout, settingsBGView_);
    // Takes up the spare height, so the Delete row sits at the bottom of a tall pane while the
    // settings stay together at the top.
    layout->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    btnDelete_ = new QPushButton(ui::localized("Delete"), settingsBGView_);
    btnDelete_->setObjectName(QStringLiteral("btn_delete"));
    // In a dialog, an auto-default button can be triggered by Return. Deletion asks for no
    // confirmation, so Return in a text field must not reach this button.
    btnDelete_->setAutoDefault(false);
    connect(btnDelete_, &QPushButton::clicked, this, [this] { deleteBtn(); });
    row->addWidget(btnDelete_);
    layout->addLayout(row);
    // The layout has to be on the widget before this call, otherwise the scroll area does not show
    // it properly. The scroll area takes ownership and replaces the parent given above.
    scroller->setWidget(settingsBGView_);
    outer->addWidget(scroller);
    setView(root);
}

// A subclass that does not override this gets a pane with the Delete button alone.
void TWKProxyManagerServiceVC::buildControls(QVBoxLayout*, QWidget*) {}

// The order matters. The service is stored first because the fillers read it, and view() comes
// next because the fillers are registered while the view is built. update() runs last, so a
// subclass can adjust the state the fillers have set. With a null service the controls are emptied
// and locked.
void TWKProxyManagerServiceVC::setProxyService(TWKProxyServicePtr service) {
    proxyService_ = std::move(service);
    view();
    fillControls();
    update();
}

// Each concrete pane must override this. The base is not abstract, so a forgotten override still
// compiles and shows up only as this log line and the type 0.
uint32_t TWKProxyManagerServiceVC::serviceType() const {
    QVLog(8, "Illegal superclass invocation of [TWKProxyManagerServiceVC serviceType]");
    return 0;
}

TWKProxyServerPtr TWKProxyManagerServiceVC::parentServer() const {
    return proxyService_ != nullptr ? proxyService_->parent() : nullptr;
}

// Evaluated anew at each call, because the fillers and the write handlers run at different times
// and the answer may have changed in between.
bool TWKProxyManagerServiceVC::serverCanBeEdited() const {
    TWKProxyServerPtr server = parentServer();
    return server != nullptr && server->canBeEdited();
}

// The type comes from the pane, not from the stored service object. Without a service or a parent
// server the click is logged and nothing is removed.
void TWKProxyManagerServiceVC::deleteBtn() {
    const uint32_t type = serviceType();
    QVLog(1, "Clicked to delete proxy service {} of {}", TWKStringFromServiceType(type),
          proxyService_ != nullptr ? proxyService_->description() : std::string("(null)"));
    if (TWKProxyServerPtr server = parentServer()) server->removeServiceOfType(type);
}

// Runs in the order the controls were made. Before the view is built the list is empty and this
// does nothing.
void TWKProxyManagerServiceVC::fillControls() {
    for (const auto& fill : fillers_) fill();
}

QLabel* TWKProxyManagerServiceVC::makeLabel(QWidget* parent, const QString& title, bool bold) {
    auto* label = new QLabel(parent);
    ui::setPlainText(label, title);
    if (bold) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    }
    return label;
}

// The filler keeps the bare pointer to the box and stays in fillers_ for the life of the
// controller, so the box must not be deleted on its own while the pane is in use. The same holds
// for the port boxes and text fields.
QCheckBox* TWKProxyManagerServiceVC::makeCheckBox(QWidget* parent, const char* name, const QString& title,
                                                  std::function<bool(TWKProxyService&)> get,
                                                  std::function<void(TWKProxyService&, bool)> set) {
    auto* box = new QCheckBox(ui::escapeMnemonic(title), parent);
    box->setObjectName(QString::fromLatin1(name));
    fillers_.push_back([this, box, get] {
        // Without the blocker, setChecked() would emit toggled and the value just read would be
        // written back to the service as if the user had changed it.
        const QSignalBlocker block(box);
        box->setChecked(proxyService_ != nullptr && get(*proxyService_));
        box->setEnabled(proxyService_ != nullptr && serverCanBeEdited());
    });
    connect(box, &QCheckBox::toggled, this, [this, set](bool on) {
        // Checked again at the moment of writing, since the server may have stopped being editable
        // after the box was last filled.
        if (proxyService_ != nullptr && serverCanBeEdited()) set(*proxyService_, on);
    });
    return box;
}

QSpinBox* TWKProxyManagerServiceVC::makePortBox(QWidget* parent, const char* name,
                                                std::function<uint64_t(TWKProxyService&)> get,
                                                std::function<void(TWKProxyService&, uint64_t)> set) {
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(QString::fromLatin1(name));
    // 0 shows a port that is not set.
    spin->setRange(0, 65535);
    // Qt shows this text in place of the minimum, so a value of 0 appears as a dash.
    spin->setSpecialValueText(QStringLiteral("–"));
    // Typing 8080 reports one change when the entry is finished. With tracking on, 8, 80 and 808
    // would each be stored on the way.
    spin->setKeyboardTracking(false);
    spin->setMinimumWidth(90);
    fillers_.push_back([this, spin, get] {
        const QSignalBlocker block(spin);
        const uint64_t port = proxyService_ != nullptr ? get(*proxyService_) : 0;
        // The getter returns 64 bits, so the range is checked before narrowing to int. A stored
        // 70000 is shown as the dash, and the blocked signal keeps the stored number as it is.
        spin->setValue(port <= 65535 ? static_cast<int>(port) : 0);
        spin->setEnabled(proxyService_ != nullptr && serverCanBeEdited());
    });
    connect(spin, &QSpinBox::valueChanged, this, [this, set](int value) {
        // Going back to the dash writes nothing. The stored port stays and appears again at the
        // next fill.
        if (value >= 1 && proxyService_ != nullptr && serverCanBeEdited()) set(*proxyService_, static_cast<uint64_t>(value));
    });
    return spin;
}

QLineEdit* TWKProxyManagerServiceVC::makeTextField(QWidget* parent, const char* name, bool secret,
                                                   std::function<QString(TWKProxyService&)> get,
                                                   std::function<void(TWKProxyService&, const QString&)> set,
                                                   std::function<bool(const QString&)> accept) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(name));
    if (secret) field->setEchoMode(QLineEdit::Password);
    // Needs no signal blocker: setText() does not emit editingFinished, the only signal connected
    // here. The handler below keeps its own copy of this function to restore the stored value.
    auto fill = [this, field, get] {
        field->setText(proxyService_ != nullptr ? get(*proxyService_) : QString());
        field->setReadOnly(proxyService_ == nullptr || !serverCanBeEdited());
    };
    fillers_.push_back(fill);
    connect(field, &QLineEdit::editingFinished, this, [this, field, get, set, fill, accept] {
        if (proxyService_ == nullptr || !serverCanBeEdited()) return;
        const QString text = field->text();
        // editingFinished also comes when the field merely loses focus, so an unchanged text must
        // not count as an edit.
        if (text == get(*proxyService_)) return;
        // `accept` is tested before it is called because it may be empty, and calling an empty
        // std::function throws.
        if (TWKTextHasControlCharacters(text) || (accept && !accept(text))) {
            TWKBeep();
            fill();
            return;
        }
        set(*proxyService_, text);
    });
    return field;
}

// --- HTTP ---

void TWKProxyManagerServiceHTTPProxyVC::buildControls(QVBoxLayout* layout, QWidget* parent) {
    using H = TWKProxyServiceProxyHTTP;
    auto http = [](TWKProxyService& s) { return as<H>(s); };
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    grid->addWidget(makeLabel(parent, ui::localized("HTTP"), true), 0, 1);
    grid->addWidget(makeLabel(parent, ui::localized("HTTPS"), true), 0, 2);
    grid->addWidget(makeLabel(parent, ui::localized("Port")), 2, 0);
    grid->addWidget(makeLabel(parent, ui::localized("User name")), 4, 0);
    grid->addWidget(makeLabel(parent, ui::localized("Password")), 5, 0);
    // One pass per column: false fills column 1 with the HTTP settings, true fills column 2 with
    // the HTTPS ones. The lambdas capture `secure` by value, so each control keeps the side it was
    // made for after the loop ends.
    for (bool secure : {false, true}) {
        const int column = secure ? 2 : 1;
        grid->addWidget(makeCheckBox(parent, secure ? "httpsEnable" : "httpEnable", ui::localized("Enabled"),
                                     [=](TWKProxyService& s) {
                                         H* h = http(s);
                                         return h && (secure ? h->HTTPSEnable() : h->HTTPEnable());
                                     },
                                     [=](TWKProxyService& s, bool v) {
                                         if (H* h = http(s)) secure ? h->setHTTPSEnable(v) : h->setHTTPEnable(v);
                                     }),
                        1, column);
        grid->addWidget(makePortBox(parent, secure ? "httpsPort" : "httpPort",
                                    [=](TWKProxyService& s) -> uint64_t {
                                        H* h = http(s);
                                        return h ? (secure ? h->HTTPSPort() : h->HTTPPort()) : 0;
                                    },
                                    [=](TWKProxyService& s, uint64_t v) {
                                        if (H* h = http(s)) secure ? h->setHTTPSPort(v) : h->setHTTPPort(v);
                                    }),
                        2, column, Qt::AlignLeft);
        grid->addWidget(makeCheckBox(parent, secure ? "httpsRequiresLogin" : "httpRequiresLogin",
                                     ui::localized("Requires login"),
                                     [=](TWKProxyService& s) {
                                         H* h = http(s);
                                         return h && (secure ? h->HTTPSRequiresLogin() : h->HTTPRequiresLogin());
                                     },
                                     [=](TWKProxyService& s, bool v) {
                                         if (H* h = http(s)) secure ? h->setHTTPSRequiresLogin(v) : h->setHTTPRequiresLogin(v);
                                     }),
                        3, column);
        grid->addWidget(makeTextField(parent, secure ? "httpsUsername" : "httpUsername", false,
                                      [=](TWKProxyService& s) {
                                          H* h = http(s);
                                          return h ? textOf(secure ? h->HTTPSUsername() : h->HTTPUsername()) : QString();
                                      },
                                      [=](TWKProxyService& s, const QString& t) {
                                          if (H* h = http(s))
                                              secure ? h->setHTTPSUsername(optionalText(t)) : h->setHTTPUsername(optionalText(t));
                                      }),
                        4, column);
        grid->addWidget(makeTextField(parent, secure ? "httpsPassword" : "httpPassword", true,
                                      [=](TWKProxyService& s) {
                                          H* h = http(s);
                                          return h ? textOf(secure ? h->HTTPSPW() : h->HTTPPW()) : QString();
                                      },
                                      [=](TWKProxyService& s, const QString& t) {
                                          if (H* h = http(s)) secure ? h->setHTTPSPW(optionalText(t)) : h->setHTTPPW(optionalText(t));
                                      }),
                        5, column);
    }
    grid->addWidget(makeLabel(parent, ui::localized("Exceptions")), 6, 0);
    QLineEdit* exceptions = makeTextField(
        parent, "exceptions", false,
        [](TWKProxyService& s) {
            // The exceptions are reached through TWKProxyServiceProxy instead of the HTTP class,
            // and a single list serves both columns.
            auto* p = dynamic_cast<TWKProxyServiceProxy*>(&s);
            if (p == nullptr) return QString();
            const std::optional<std::vector<std::string>> list = p->exceptions();
            QStringList items;
            if (list.has_value()) {
                for (const std::string& e : list.value()) items << ui::qs(e);
            }
            return items.join(QStringLiteral(", "));
        },
        [](TWKProxyService& s, const QString& t) {
            auto* p = dynamic_cast<TWKProxyServiceProxy*>(&s);
            if (p == nullptr) return;
            std::vector<std::string> items;
            // Blank entries are dropped and spaces trimmed. "localhost, ,intranet" gives the two
            // items "localhost" and "intranet", which the getter shows as "localhost, intranet" at
            // the next fill.
            for (const QString& item : t.split(QLatin1Char(','))) {
                const QString trimmed = item.trimmed();
                if (!trimmed.isEmpty()) items.push_back(trimmed.toStdString());
            }
            // A text without a real entry, such as " , ", clears the setting instead of storing an
            // empty list.
            if (items.empty()) {
                p->setExceptions(std::nullopt);
            } else {
                p->setExceptions(std::move(items));
            }
        });
    exceptions->setPlaceholderText(ui::localized("Hosts without the proxy, separated by commas"));
    grid->addWidget(exceptions, 6, 1, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 1);
    layout->addLayout(grid);
}

// Goes by the server's type, while the fillers go by canBeEdited(), so the button and the fields
// can differ. The button is null until the view is built, hence the first check.
void TWKProxyManagerServiceHTTPProxyVC::update() {
    TWKProxyServerPtr server = parentServer();
    if (btn_delete() != nullptr) btn_delete()->setEnabled(server != nullptr && server->proxyType() == TWKProxyTypeUser);
}

// --- SOCKS ---

void TWKProxyManagerServiceSOCKSVC::buildControls(QVBoxLayout* layout, QWidget* parent) {
    using S = TWKProxyServiceProxySOCKS;
    // Captured by value in the lambdas below and applied at each call, so the cast is made on the
    // service shown at that time.
    auto socks = [](TWKProxyService& s) { return as<S>(s); };
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    grid->addWidget(makeLabel(parent, ui::localized("SOCKS"), true), 0, 1);
    grid->addWidget(makeCheckBox(parent, "socksEnable", ui::localized("Enabled"),
                                 [=](TWKProxyService& s) { S* p = socks(s); return p && p->SOCKSEnable(); },
                                 [=](TWKProxyService& s, bool v) { if (S* p = socks(s)) p->setSOCKSEnable(v); }),
                    1, 1);
    grid->addWidget(makeLabel(parent, ui::localized("Port")), 2, 0);
    grid->addWidget(makePortBox(parent, "socksPort",
                                [=](TWKProxyService& s) -> uint64_t { S* p = socks(s); return p ? p->SOCKSPort() : 0; },
                                [=](TWKProxyService& s, uint64_t v) { if (S* p = socks(s)) p->setSOCKSPort(v); }),
                    2, 1, Qt::AlignLeft);
    grid->addWidget(makeCheckBox(parent, "socksRequiresLogin", ui::localized("Requires login"),
                                 [=](TWKProxyService& s) { S* p = socks(s); return p && p->SOCKSRequiresLogin(); },
                                 [=](TWKProxyService& s, bool v) { if (S* p = socks(s)) p->setSOCKSRequiresLogin(v); }),
                    3, 1);
    grid->addWidget(makeLabel(parent, ui::localized("User name")), 4, 0);
    grid->addWidget(makeTextField(parent, "socksUsername", false,
                                  [=](TWKProxyService& s) { S* p = socks(s); return p ? textOf(p->SOCKSUsername()) : QString(); },
                                  [=](TWKProxyService& s, const QString& t) {
                                      if (S* p = socks(s)) p->setSOCKSUsername(optionalText(t));
                                  }),
                    4, 1);
    grid->addWidget(makeLabel(parent, ui::localized("Password")), 5, 0);
    grid->addWidget(makeTextField(parent, "socksPassword", true,
                                  [=](TWKProxyService& s) { S* p = socks(s); return p ? textOf(p->SOCKSPW()) : QString(); },
                                  [=](TWKProxyService& s, const QString& t) { if (S* p = socks(s)) p->setSOCKSPW(optionalText(t)); }),
                    5, 1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
}

// --- the rest ---

void TWKProxyManagerServicePlaceholderVC::buildControls(QVBoxLayout* layout, QWidget* parent) {
    // The title comes from the virtual serviceType(), so one implementation serves the five
    // placeholder panes. No bound controls are made here, which leaves fillControls() with nothing
    // to do.
    layout->addWidget(makeLabel(parent, ui::qs(TWKStringFromServiceType(serviceType())), true));
    auto* note = new QLabel(parent);
    note->setObjectName(QStringLiteral("notEditable"));
    ui::setPlainText(note, ui::localized("Not editable in this version"));
    layout->addWidget(note);
}

namespace {

// The scene name is built from the type's display name, so a change to that name also changes the
// identifier the pane must be requested by. The factory makes a new controller at each call.
template <class T>
void registerPane(uint32_t type) {
    ui::Storyboard::registerController("ProxyManagerServices", "editview-" + TWKStringFromServiceType(type),
                                       [] { return std::make_unique<T>(); });
}

}  // namespace

// A new service type needs its pane class and a line here; the type passed should match what that
// class returns from serviceType().
void registerProxyManagerServicesScenes() {
    registerPane<TWKProxyManagerServiceHTTPProxyVC>(TWKServiceTypeHTTPProxy);
    registerPane<TWKProxyManagerServiceSOCKSVC>(TWKServiceTypeSOCKS);
    registerPane<TWKProxyManagerServiceOpenVPNVC>(TWKServiceTypeOpenVPN);
    registerPane<TWKProxyManagerServiceIKEv2VC>(TWKServiceTypeIKEv2);
    registerPane<TWKProxyManagerServiceLXVPNVC>(TWKServiceTypeLXVPN);
    registerPane<TWKProxyManagerServiceKezVC>(TWKServiceTypeKez);
    registerPane<TWKProxyManagerServiceIPSecVC>(TWKServiceTypeIPSec);
    registerPane<TWKProxyManagerServiceL2TPVC>(TWKServiceTypeL2TP);
    // These two belong to the OpenVPN pane and stand for no service type, so they have fixed names
    // without the "editview-" prefix.
    ui::Storyboard::registerController("ProxyManagerServices", "pemEditorVC",
                                       [] { return std::make_unique<TWKProxyManagerOpenVPNPEMEditorVC>(); });
    ui::Storyboard::registerController("ProxyManagerServices", "openVPNTestVC",
                                       [] { return std::make_unique<TWKProxyManagerOpenVPNTestVC>(); });
}
