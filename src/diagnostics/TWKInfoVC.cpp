/*
 * Shows the public IPv4 and IPv6 addresses and looks them up again after loading, on a click and
 * after the connection state changes. All three triggers wait a moment and then meet in
 * testWithSpinners, which blanks the fields and starts the look-up. Its callbacks may arrive on
 * another thread, so they pass the addresses to the main queue, where showAddress fills the
 * fields. The browser check is separate and just opens a URL.
 */
#include "diagnostics/TWKInfoVC.hpp"

#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <cmath>
#include <memory>
#include <utility>

#include "console/TWKConsoleCells.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "diagnostics/TWKPublicIPSource.hpp"
#include "diagnostics/TWKSoundSink.hpp"
#include "diagnostics/engine/TWKDiagnosticsPrefs.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "platform/hostname.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace {

constexpr int32_t kNotice = 2;
constexpr int32_t kWarning = 4;
// Below these heights (points) the mini console has no room for the result.
constexpr int kIPv4ResultMinHeight = 51;
constexpr int kIPv6ResultMinHeight = 62;
// From this length on the compressed IPv6 text reads worse than the full one.
constexpr qsizetype kIPv6ExpandFrom = 20;

// Without shared app services there is no one to ask, and the pane stays silent.
bool shellPlaysSounds() {
    return TWKConsoleAppServices::hasShared() && TWKConsoleAppServices::shared().shouldPlaySounds();
}

}  // namespace

// The preference is read at each call, so a change applies to the next browser check. A malformed
// host is logged and replaced by the built-in one.
std::string TWKVerifyIPHost(const platform::Defaults& defaults) {
    const std::optional<std::string> setting = defaults.stringForKey(kTWKPrefsVerifyIPHost);
    if (!setting) return kTWKVerifyIPBuiltInHost;
    if (platform::isValidHostOrIPLiteral(*setting)) return *setting;
    QVLog(kWarning, "{} ignored: {}", kTWKPrefsVerifyIPHost, *setting);
    return kTWKVerifyIPBuiltInHost;
}

QUrl TWKVerifyIPURL(const std::string& host, double random) {
    // For random in [0, 1) this gives 0 to 999998; 0.5 gives 499999. The varying query keeps a
    // cache from answering with an earlier page.
    const auto n = static_cast<long long>(std::trunc(random * 999999));
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QString::fromStdString(host));
    url.setPath(QStringLiteral("/my_ip.php"));
    url.setQuery(QStringLiteral("prevent_cache=") + QString::number(n));
    return url;
}

QString TWKInfoAddressText(const std::optional<QVIPAddress>& address) {
    if (!address) return {};
    QString text = QString::fromStdString(address->stringValueWithOptions(0).value_or(std::string()));
    // "2001:db8::1" has 11 characters and stays short, while "2001:db8:1:2:3:4:5:6" has exactly 20
    // and is expanded.
    if (address->isIPv6() && text.size() >= kIPv6ExpandFrom) {
        text = QString::fromStdString(address->stringValueWithOptions(QVIPAddressExpandIPv6).value_or(std::string()));
    }
    return text;
}

TWKInfoVC::TWKInfoVC(Scene scene, QObject* parent)
    : ui::ViewController(parent), scene_(scene), env_(TWKDiagnosticsEnvironment::shared()) {
    // The hidden pane keeps its addresses current too, so the observation lasts as long as the controller.
    if (TWKConsoleEngine::hasShared()) {
        // Without a shared engine the pane still works, but nothing triggers a new check when the
        // connection changes.
        stateBridge_ = new ui::ObservationBridge(this);
        connect(stateBridge_, &ui::ObservationBridge::changed, this, &TWKInfoVC::engineStateChanged);
        stateBridge_->observe(TWKConsoleEngine::shared().observable(), "state", platform::kvo::New, "TWKInfoVC");
    }
}

// As a child object the bridge would otherwise live until the QObject base is destroyed, when this
// class's members are already gone. Deleting it here ends the observation first.
TWKInfoVC::~TWKInfoVC() { delete stateBridge_; }

// The outlets are found by object name, so these strings must match the names set in loadView.
QLabel* TWKInfoVC::resultIPv4() { return ui::outlet<QLabel>(view(), "resultIPv4"); }
QLabel* TWKInfoVC::resultIPv6() { return ui::outlet<QLabel>(view(), "resultIPv6"); }
TWKMultiStatusView* TWKInfoVC::statusIPv4() { return ui::outlet<TWKMultiStatusView>(view(), "statusIPv4"); }
TWKMultiStatusView* TWKInfoVC::statusIPv6() { return ui::outlet<TWKMultiStatusView>(view(), "statusIPv6"); }
// The mini scene builds no buttons, so a caller must be ready for null from these two.
QPushButton* TWKInfoVC::btnTestNetwork() { return ui::outlet<QPushButton>(view(), "btn_testNetwork"); }
QPushButton* TWKInfoVC::btnVerifyIP() { return ui::outlet<QPushButton>(view(), "btn_verifyIP"); }

void TWKInfoVC::loadView() {
    auto* root = new QWidget();
    root->setObjectName(scene_ == Scene::Full ? QStringLiteral("info-vc") : QStringLiteral("mini-info-vc"));
    const bool full = scene_ == Scene::Full;
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(2);
    auto addRow = [&](int row, const char* caption, const char* captionName, const char* statusName,
                      const char* resultName) {
        QLabel* label = ui::plainLabel(ui::localized(caption));
        label->setObjectName(QString::fromUtf8(captionName));
        label->setFont(TWKGraphics::appFontOfSize(full ? 11 : 10));
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* status = new TWKMultiStatusView();
        status->setObjectName(QString::fromUtf8(statusName));
        status->setFixedSize(12, 12);
        QLabel* result = ui::plainLabel(QString());
        result->setObjectName(QString::fromUtf8(resultName));
        result->setFont(TWKGraphics::appFontOfSize(full ? 13 : 11));
        result->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // A long address is cut at the pane's edge rather than widening the pane.
        result->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        grid->addWidget(label, row, 0, Qt::AlignRight | Qt::AlignBaseline);
        grid->addWidget(status, row, 1, Qt::AlignVCenter);
        grid->addWidget(result, row, 2, Qt::AlignBaseline);
    };
    addRow(0, "IPv4", "labelIPv4", "statusIPv4", "resultIPv4");
    addRow(1, "IPv6", "labelIPv6", "statusIPv6", "resultIPv6");
    // The address column takes the spare width, since its labels do not ask for room by their text
    // length.
    grid->setColumnStretch(2, 1);

    auto* layout = new QVBoxLayout(root);
    if (full) {
        layout->setContentsMargins(20, 4, 20, 4);
        layout->setSpacing(6);
        // Stretches above and below centre the full pane's content; the mini pane has just the
        // lower one, which keeps its rows at the top.
        layout->addStretch(1);
        layout->addLayout(grid);
        auto* buttons = new QHBoxLayout();
        buttons->addStretch(1);
        auto* test = new TWKConsoleButton(ui::localized("Check Again"));
        test->setObjectName(QStringLiteral("btn_testNetwork"));
        connect(test, &QPushButton::clicked, this, [this, test] { testNetwork(test); });
        auto* verify = new TWKConsoleButton(ui::localized("Verify in Browser"));
        verify->setObjectName(QStringLiteral("btn_verifyIP"));
        connect(verify, &QPushButton::clicked, this, [this, verify] { verifyIP(verify); });
        buttons->addWidget(test);
        buttons->addSpacing(8);
        buttons->addWidget(verify);
        buttons->addStretch(1);
        layout->addLayout(buttons);
        layout->addStretch(1);
    } else {
        layout->setContentsMargins(8, 4, 8, 4);
        layout->addLayout(grid);
        layout->addStretch(1);
    }
    setView(root);
}

void TWKInfoVC::viewDidLoad() {
    for (TWKMultiStatusView* status : {statusIPv4(), statusIPv6()}) status->setGlyphStyle(1);
    // The first check is quiet: it plays no sounds and leaves the status views as they are.
    ui::singleShot(this, platform::dur::TWKInfoVCFirstCheckDelay, [this] { testWithSpinners(false, false); });
}

// At a height of 55 just the IPv4 result shows, at 62 both do, and at 50 neither. Hidden labels
// still receive new text, so they are current when they reappear.
void TWKInfoVC::updateContentBasedOnViewSize() {
    const int height = view()->height();
    resultIPv4()->setVisible(height >= kIPv4ResultMinHeight);
    resultIPv6()->setVisible(height >= kIPv6ResultMinHeight);
}

void TWKInfoVC::testNetwork(QObject*) {
    // The sound setting is asked when the delay ends, not at the click.
    ui::singleShot(this, platform::dur::TWKInfoVCTestDelay, [this] { testWithSpinners(true, shellPlaysSounds()); });
}

void TWKInfoVC::verifyIP(QObject*) {
    // An environment without a random source gives the fixed query value 0, and one without
    // openURL makes the click do nothing.
    const QUrl url = TWKVerifyIPURL(TWKVerifyIPHost(platform::Defaults::standard()), env_.random ? env_.random() : 0);
    if (env_.openURL) env_.openURL(url);
}

void TWKInfoVC::engineStateChanged(const ui::Change& change) {
    // Without a view there are no fields to keep current; its first check runs when it loads.
    if (change.isPrior || !isViewLoaded()) return;
    // The pointer form of any_cast gives null instead of throwing when the change carries no
    // int32_t; the state is then read from the engine.
    const int32_t* newState = std::any_cast<int32_t>(&change.newValue);
    const int32_t state = newState != nullptr ? *newState : TWKConsoleEngine::shared().state();
    if (state == 1) {
        // A connection change is under way: the addresses are stale until the next check.
        ui::setPlainText(resultIPv4(), QString());
        ui::setPlainText(resultIPv6(), QString());
        return;
    }
    // A pending recheck absorbs further changes, so several in quick succession cause one look-up.
    // The delay runs from the first of them and is not restarted.
    if (recheck_) return;
    recheck_ = new QObject(this);
    ui::singleShot(recheck_, platform::dur::TWKInfoVCRecheckDelay, [this] { checkIPAfterStateChange(); });
}

void TWKInfoVC::checkIPAfterStateChange() {
    if (QObject* done = recheck_.data()) {
        // Clearing the pointer lets the next state change schedule a new recheck. The old object
        // is deleted later because this call comes from the timer attached to it.
        recheck_.clear();
        done->deleteLater();
    }
    testWithSpinners(true, false);
}

// The spinners flag must be the one the check was started with, so that a check that put spinners
// up also takes them down. A missing address empties the field.
void TWKInfoVC::showAddress(QLabel* result, TWKMultiStatusView* status, const std::optional<QVIPAddress>& address,
                            bool spinners) {
    if (spinners) status->setState(TWKMultiStatusStateNone);
    ui::setPlainText(result, TWKInfoAddressText(address));
}

void TWKInfoVC::testWithSpinners(bool spinners, bool sounds) {
    // A null sink silences the whole check, including when sounds are wanted but the environment
    // has none.
    const std::shared_ptr<TWKSoundSink> sink = sounds ? env_.sounds : nullptr;
    if (sink) sink->playPing();
    if (spinners) {
        for (TWKMultiStatusView* status : {statusIPv4(), statusIPv6()}) status->setState(TWKMultiStatusStateSpinner);
    }
    // Earlier addresses go at once, so they cannot be taken for the result of this check.
    ui::setPlainText(resultIPv4(), QStringLiteral(" "));
    ui::setPlainText(resultIPv6(), QStringLiteral(" "));

    const std::shared_ptr<TWKPublicIPSource> source = env_.publicIP;
    // The look-up can outlast the controller. The callbacks test this pointer on the main queue,
    // right before they touch the view.
    const QPointer<TWKInfoVC> self(this);
    TWKPublicIPSource::ProgressCB progress;
    // Early results are tied to the sounds: a silent check passes an empty progress function and
    // fills the fields when the look-up ends.
    if (sounds) {
        // The pong at once from the reporting thread; the fields on the GUI thread.
        progress = [self, sink, weakSource = std::weak_ptr<TWKPublicIPSource>(source),
                    spinners](const std::string& text) {
            if (text != "got-ip") return;
            if (sink) sink->playPong();
            // The source is handed this callback, so a strong pointer in it would let the source
            // keep itself alive for as long as it stores the callback.
            const std::shared_ptr<TWKPublicIPSource> looked = weakSource.lock();
            if (!looked) return;
            // The addresses are copied on the reporting thread, so the queued block shows what was
            // known at this moment.
            std::optional<QVIPAddress> v4 = looked->ipv4Address();
            std::optional<QVIPAddress> v6 = looked->ipv6Address();
            platform::dispatch::mainQueue()->async([self, v4 = std::move(v4), v6 = std::move(v6), spinners] {
                if (!self) return;
                // A family not yet found is left alone and keeps its spinner, because the final
                // result may still bring it.
                if (v4) self->showAddress(self->resultIPv4(), self->statusIPv4(), v4, spinners);
                if (v6) self->showAddress(self->resultIPv6(), self->statusIPv6(), v6, spinners);
            });
        };
    }
    auto result = [self, sink, spinners](platform::ErrorPtr, std::optional<QVIPAddress> v4,
                                         std::optional<QVIPAddress> v6) {
        QVLog(kNotice, "IP check finished with IPv4: {}  IPv6: {}", v4, v6);
        // This has to be worked out before the moves below: a moved-from optional still claims to
        // hold a value.
        const bool none = !v4 && !v6;
        platform::dispatch::mainQueue()->async([self, v4 = std::move(v4), v6 = std::move(v6), spinners] {
            if (!self) return;
            // Both rows are settled here even without an address, which removes any spinner left
            // by the progress step.
            self->showAddress(self->resultIPv4(), self->statusIPv4(), v4, spinners);
            self->showAddress(self->resultIPv6(), self->statusIPv6(), v6, spinners);
            if (QPushButton* button = self->btnTestNetwork()) button->setEnabled(true);
            emit self->checkFinished();
        });
        // The failure sound plays from the reporting thread and does not wait for the fields to be
        // updated.
        if (none) {
            QVLog(kWarning, "Unable to get IPv4 or IPv6 address");
            if (sink) sink->playFail();
        }
    };
    // A missing source is treated as a look-up that found nothing. Going through the same callback
    // takes the spinners down and still emits checkFinished.
    if (source == nullptr) {
        result(nullptr, std::nullopt, std::nullopt);
        return;
    }
    source->checkIPsWithRetry(true, std::move(progress), std::move(result));
}
