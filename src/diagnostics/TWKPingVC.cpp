/*
 * Runs a timed ping test over the servers and sums up the answers as text. rebuildEntries keeps
 * the entries in step with the server list; startPingingAll sets up their pingers and starts them
 * at scattered moments, and the Receiver passes their events to record. performStop turns the
 * events into counts and averages, and finish closes the test after a further delay. state_ is 0
 * after loading, 1 while running, 2 when stopped and 3 when finished, and updateFinalStr makes
 * text only in state 3. generation_ rises with each start, so callbacks left over from an earlier
 * test can be told apart and ignored.
 */
#include "diagnostics/TWKPingVC.hpp"

#include <QtCore/QRegularExpression>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "console/TWKConsoleNotifications.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "core/TWKProxyCollection.hpp"
#include "core/TWKTypes.hpp"
#include "diagnostics/TWKPingView.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace {

constexpr int32_t kDebug = 1;
constexpr int32_t kError = 8;
constexpr int kGlobeBottomMargin = 40;

std::string lower(std::string text) {
    // Taking the character as unsigned matters: tolower is undefined for the negative values a
    // plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool equalIgnoringCase(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// The short-name part of an entry key: the second ":"-separated part of a key with a ":", else the key.
std::string shortNamePart(const std::string& key) {
    const size_t colon = key.find(':');
    if (colon == std::string::npos) return key;
    const size_t next = key.find(':', colon + 1);
    // For "a:b:c" the colons are at 1 and 3, so one character is taken from position 2, giving
    // "b". For "a:b" there is no second colon and the rest of the key is taken.
    return key.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
}

QString colorHex(std::string_view name) {
    return TWKGraphics::sharedGraphics()->platformColorNamed(name).name(QColor::HexRgb);
}

// Escapes the text itself, so callers must pass plain text; text escaped beforehand would be
// escaped twice.
QString span(const QString& text, std::string_view color) {
    return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(colorHex(color), text.toHtmlEscaped());
}

}  // namespace

double TWKPingPercentage(uint64_t good, uint64_t bad) {
    // No answers at all gives 0 instead of a division by zero. Fractions are cut off, not rounded:
    // 2 good and 1 bad give 66.
    if (good + bad == 0) return 0;
    return std::floor(static_cast<double>(good) / static_cast<double>(good + bad) * 100.0);
}

// The pingers' delegate: forwards to the controller while it lives.
struct TWKPingVC::Receiver : platform::icmp::PingerDelegate {
    // The pingers are given the receiver as a shared object, so it can outlive the controller; a
    // null pointer here turns late events into nothing.
    QPointer<TWKPingVC> vc;

    void pingerSentRequest(const std::shared_ptr<platform::icmp::Pinger>& pinger,
                           const platform::icmp::EchoSummary& summary) override {
        if (vc) vc->record(pinger, 0, summary, false);
    }
    void pingerReceivedReply(const std::shared_ptr<platform::icmp::Pinger>& pinger,
                             const platform::icmp::EchoSummary& summary) override {
        if (vc) vc->record(pinger, 1, summary, false);
    }
    void pingerTimedOut(const std::shared_ptr<platform::icmp::Pinger>& pinger,
                        const platform::icmp::EchoSummary& summary) override {
        // A timeout is recorded as type 1, like a reply, and differs by its flag. performStop does
        // not look at the flag but sorts by the summary's status.
        if (vc) vc->record(pinger, 1, summary, true);
    }
    void pingerFailed(const std::shared_ptr<platform::icmp::Pinger>& pinger, const platform::ErrorPtr& error) override {
        // Only logged: a failure adds no event, so it changes neither the good nor the bad count.
        // The same holds for the two handlers below.
        QVLog(kDebug, "Pinger {} failed: {}", pinger->description(),
              error ? error->localizedDescription() : std::string("(null)"));
    }
    void pingerFailedToSend(const std::shared_ptr<platform::icmp::Pinger>& pinger,
                            const platform::icmp::EchoSummary& summary, const platform::ErrorPtr& error) override {
        QVLog(kDebug, "Pinger {} failed to send packet {}: {}", pinger->description(), summary.sequence,
              error ? error->localizedDescription() : std::string("(null)"));
    }
    void pingerReceivedUnexpectedReply(const std::shared_ptr<platform::icmp::Pinger>& pinger,
                                       const platform::icmp::EchoSummary& summary) override {
        QVLog(kDebug, "Pinger {} received unexpected packet {}", pinger->description(), summary.sequence);
    }
};

TWKPingVC::TWKPingVC(Scene scene, QObject* parent)
    : ui::ViewController(parent), scene_(scene), env_(TWKDiagnosticsEnvironment::shared()),
      receiver_(std::make_shared<Receiver>()) {
    receiver_->vc = this;
    // Repaints the rows frame by frame. startPingingAll starts it and finish stops it, so it keeps
    // running through the delay between stop and finish.
    animTicker_ = new ui::Ticker(this, platform::dur::UIFrameInterval, [this](double) {
        if (TWKPingView* ping = pingView()) ping->update();
    });
}

TWKPingVC::~TWKPingVC() {
    // Cut before anything is stopped: the guarded pointer would clear itself only in QObject's
    // destructor, after this class's members are gone, and a pinger's event could reach them until
    // then.
    receiver_->vc = nullptr;
    delete stopTimer_.data();
    for (auto& [key, entry] : pingers_) {
        if (entry.pinger) entry.pinger->stop();
    }
}

TWKPingView* TWKPingVC::pingView() { return ui::outlet<TWKPingView>(view(), "pingView"); }
QPushButton* TWKPingVC::btnStartPingTests() { return ui::outlet<QPushButton>(view(), "btn_startPingTests"); }
QPushButton* TWKPingVC::btnStartPingTestsMini() { return ui::outlet<QPushButton>(view(), "btn_startPingTestsMini"); }
QPushButton* TWKPingVC::btnRestartPingTestsMini() {
    return ui::outlet<QPushButton>(view(), "btn_restartPingTestsMini");
}
QLabel* TWKPingVC::pingStatusMini() { return ui::outlet<QLabel>(view(), "pingStatusMini"); }
bool TWKPingVC::isAnimating() const { return animTicker_->isActive(); }

// A height of 120 gives size 12; below 90 the size stays at 9 so the text remains legible.
double TWKPingVC::fontSizeForWindowHeight(double height) { return height < 90 ? 9 : height / 10; }

int TWKPingVC::summaryLinesForHeight(double height) {
    // A line needs about 19 points, rounded to the nearest count: 28 points give 1 line, 29 give
    // 2, and heights under half a line give 0. More than 4 lines do not exist.
    return static_cast<int>(std::clamp(std::round(height / 19.0), 0.0, 4.0));
}

std::any TWKPingVC::valueForKey(std::string_view key) const {
    // Lets observers of "state" read its value by name; an unknown key gives an empty value.
    if (key == "state") return state_;
    return {};
}

void TWKPingVC::loadView() {
    auto* root = new QWidget();
    root->setObjectName(scene_ == Scene::Full ? QStringLiteral("ping-vc") : QStringLiteral("mini-ping-vc"));
    auto* ping = new TWKPingView();
    ping->setObjectName(QStringLiteral("pingView"));
    layout_ = new QVBoxLayout(root);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    auto connectStart = [this](QPushButton* button) {
        // The slot has the controller as its context, so the connection ends with it.
        connect(button, &QPushButton::clicked, this, [this, button] { startPingingAll(button); });
    };
    if (scene_ == Scene::Full) {
        layout_->addWidget(ping, 1);
        auto* buttons = new QHBoxLayout();
        buttons->addStretch(1);
        auto* start = new QPushButton(ui::localized("Ping All Servers"));
        start->setObjectName(QStringLiteral("btn_startPingTests"));
        connectStart(start);
        buttons->addWidget(start);
        buttons->addStretch(1);
        layout_->addLayout(buttons);
    } else {
        // The rows fill the pane; the summary and the buttons stand at its right, over the part the
        // lines leave out.
        auto* grid = new QGridLayout();
        grid->setContentsMargins(0, 0, 0, 0);
        grid->addWidget(ping, 0, 0);
        auto* side = new QVBoxLayout();
        side->setContentsMargins(0, 0, 4, 0);
        side->addStretch(1);
        auto* status = new QLabel();
        status->setObjectName(QStringLiteral("pingStatusMini"));
        status->setTextFormat(Qt::RichText);
        status->setProperty("twkRichTextOk", true);  // numbers, "avg", "ms", "%", "/" and the time only
        status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        side->addWidget(status, 0, Qt::AlignRight);
        auto* start = new QPushButton(ui::localized("Ping"));
        start->setObjectName(QStringLiteral("btn_startPingTestsMini"));
        auto* again = new QPushButton(ui::localized("Again"));
        again->setObjectName(QStringLiteral("btn_restartPingTestsMini"));
        for (QPushButton* button : {start, again}) {
            // Both buttons start a test in the same way; which of them is visible is decided
            // elsewhere, by viewDidLoad, startPingingAll and setFinalStr.
            connectStart(button);
            side->addWidget(button, 0, Qt::AlignRight);
        }
        side->addStretch(1);
        grid->addLayout(side, 0, 0, Qt::AlignRight);
        layout_->addLayout(grid, 1);
    }
    setView(root);
}

void TWKPingVC::viewDidLoad() {
    state_ = 0;
    TWKPingView* ping = pingView();
    ping->setVc(this);
    // The label and the second button exist only in the mini scene, so the lookups give null in
    // the full one. Both stay hidden until setFinalStr has a text to show.
    if (QLabel* status = pingStatusMini()) {
        status->setText(QString());
        status->hide();
    }
    if (QPushButton* again = btnRestartPingTestsMini()) again->hide();
    ping->setBGOpacity(0);
}

void TWKPingVC::viewWillAppear() { rebuild(); }

void TWKPingVC::setConsoleType(int type) {
    if (TWKPingView* ping = pingView()) ping->setConsoleType(type);
}

void TWKPingVC::setupConstraintsForGlobeShown(bool globe, bool) {
    (void)view();
    // The layout is null until loadView has run.
    if (layout_ != nullptr) layout_->setContentsMargins(0, 0, 0, globe ? kGlobeBottomMargin : 0);
}

// --- Entries ---------------------------------------------------------------------------------------

void TWKPingVC::rebuild() {
    buildUpObservations();
    rebuildEntries();
}

void TWKPingVC::buildUpObservations() {
    // rebuild calls this on every appearance and on every change of the list; without the guard
    // each call would add another observer and multiply the rebuilds.
    if (storeBridge_ != nullptr) return;
    storeBridge_ = new ui::ObservationBridge(this);
    connect(storeBridge_, &ui::ObservationBridge::changed, this, [this](const ui::Change& change) {
        if (change.key == "proxies") rebuild();
    });
    storeBridge_->observe(TWKProxyCollection::sharedProxyCollection(), "proxies", 0, "TWKPingVC");
}

void TWKPingVC::rebuildEntries() {
    // Servers without a parent host each get an entry under their short name. Those sharing a
    // parent host form a group, of which one randomly drawn member is pinged.
    const TWKProxyArray own =
        TWKProxyCollection::sharedProxyCollection().orderedProxiesOfTypeMask(TWKProxyTypeTarnwick);
    std::vector<std::string> wanted;
    std::vector<std::pair<std::string, std::vector<TWKProxyServerPtr>>> groups;
    for (const TWKProxyServerPtr& server : own) {
        const std::optional<std::string> parent = server->parentHost();
        if (parent && !parent->empty()) {
            // A linear search in a vector keeps the groups in the order in which their parents
            // first appear.
            auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *parent; });
            if (it == groups.end()) it = groups.insert(groups.end(), {*parent, {}});
            it->second.push_back(server);
        } else {
            wanted.push_back(server->shortName().value_or(std::string()));
        }
    }
    for (const auto& [parent, members] : groups) {
        const double r = env_.random ? env_.random() : 0;
        const double drawn = std::max(0.0, std::floor(r * static_cast<double>(members.size())));
        // With 4 members, a draw of 0.6 gives floor(2.4) = 2, and a draw of exactly 1 would give
        // 4, which is capped at 3. A group is created together with its first member, so the size
        // is at least 1 and the subtraction cannot wrap.
        const size_t index = std::min(members.size() - 1, static_cast<size_t>(drawn));
        wanted.push_back(parent + ":" + lower(members[index]->shortName().value_or(std::string())));
    }
    // Entries whose key is still wanted keep their pinger and events. If another member of a group
    // was drawn this time, the key differs, so the old entry goes and a new one is made below.
    for (auto it = pingers_.begin(); it != pingers_.end();) {
        // A removed entry's pinger is not stopped here: its next event finds no entry and stops it.
        if (std::find(wanted.begin(), wanted.end(), it->first) == wanted.end()) {
            it = pingers_.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::string& key : wanted) {
        // Also skips a name that occurs twice in the wanted list.
        if (pingers_.count(key) != 0) continue;
        TWKPingEntry entry;
        const std::string name = shortNamePart(key);
        for (const TWKProxyServerPtr& server : own) {
            // Case must be ignored because the keys of groups hold the short name in lower case.
            // The first match in list order wins.
            if (equalIgnoringCase(server->shortName().value_or(std::string()), name)) {
                entry.server = server;
                break;
            }
        }
        // Without a server or a way to make pingers, the entry is still added but has no pinger,
        // which is why the loops over the entries test for null.
        if (entry.server && env_.makePinger) {
            entry.pinger = env_.makePinger();
            entry.pinger->setDelegate(receiver_);
            // The IP address is preferred, then the host name; with neither, the host is empty.
            entry.pinger->setHost(entry.server->IP().value_or(entry.server->hostname().value_or(std::string())));
            entry.pinger->setPeriod(platform::dur::TWKPingVCPingPeriod.seconds);
            entry.pinger->setTimeout(platform::dur::TWKPingVCPingTimeout.seconds);
        }
        pingers_.emplace(key, std::move(entry));
    }
    // Orders the keys as the server list does. An entry without a server, or whose server has left
    // the list, gets the highest position and goes to the end.
    auto position = [&](const std::string& key) {
        const TWKProxyServerPtr& server = pingers_.at(key).server;
        const auto it = server ? std::find(own.begin(), own.end(), server) : own.end();
        return it == own.end() ? std::numeric_limits<std::ptrdiff_t>::max() : it - own.begin();
    };
    pingerSvrIDs_.clear();
    for (const auto& [key, entry] : pingers_) pingerSvrIDs_.push_back(key);
    // Stable, so keys with equal positions stay in the map's order.
    std::stable_sort(pingerSvrIDs_.begin(), pingerSvrIDs_.end(),
                     [&](const std::string& a, const std::string& b) { return position(a) < position(b); });
    // The repaint is put off to the main queue, and the controller may be gone when it runs.
    platform::dispatch::mainQueue()->async([self = QPointer<TWKPingVC>(this)] {
        if (!self) return;
        if (TWKPingView* ping = self->pingView()) ping->update();
    });
}

std::optional<std::string> TWKPingVC::shortNameForPinger(const platform::icmp::Pinger* pinger) const {
    // Compares by identity and returns the whole key, including the parent host of a group, as
    // needed to look the entry up again.
    for (const auto& [key, entry] : pingers_) {
        if (entry.pinger.get() == pinger) return key;
    }
    return std::nullopt;
}

void TWKPingVC::clearEvents() {
    // The averages and counts of the last test stay in the entries until performStop overwrites
    // them.
    for (auto& [key, entry] : pingers_) entry.events.clear();
}

void TWKPingVC::setState(int32_t state) {
    // The assignment has to lie between the two calls, so that observers are told before and after
    // the change.
    willChange("state");
    state_ = state;
    didChange("state");
    emit stateChanged(state);
}

// --- A test ----------------------------------------------------------------------------------------

void TWKPingVC::startPingingAll(QObject*) {
    if (env_.hideCursorUntilMouseMoves) env_.hideCursorUntilMouseMoves();
    pingStart_ = std::chrono::system_clock::now();
    TWKConsoleAppServices& shell = TWKConsoleAppServices::shared();
    // The shell is asked, not this controller's own state_, and a refusal comes before the
    // buttons, events or state are touched.
    if (shell.isRunningAPingTest()) {
        shell.beep();
        return;
    }
    if (QPushButton* start = btnStartPingTests()) start->setEnabled(false);
    if (QPushButton* start = btnStartPingTestsMini()) start->hide();
    clearEvents();
    TWKPingView* ping = pingView();
    ping->prepareForStart();
    // From here on, callbacks holding a smaller number belong to an earlier test.
    const uint64_t generation = ++generation_;
    willChange("state");
    // Set before the pingers are set up, because the delayed starts go ahead only in state 1.
    state_ = 1;
    for (auto& [key, entry] : pingers_) {
        if (!entry.pinger) continue;
        // The callback is handed to the pinger itself; a strong pointer in it could keep the
        // pinger alive after its entry is gone.
        std::weak_ptr<platform::icmp::Pinger> weak = entry.pinger;
        entry.pinger->setUp([self = QPointer<TWKPingVC>(this), weak, generation](bool ok, platform::ErrorPtr error) {
            if (!ok) {
                QVLog(kError, "Failed to set up pinger: {}",
                      error ? error->localizedDescription() : std::string("(null)"));
                return;
            }
            if (!self) return;
            const double u = self->env_.random ? self->env_.random() : 0;
            // Scatters the starts so that the servers are not all pinged at once: a draw of 0.5
            // waits half the jitter length. Without a random source the wait is 0.
            const platform::NamedDuration jitter{"TWKPingVCStartJitter", u * platform::dur::TWKPingVCStartJitter.seconds};
            ui::singleShot(self, jitter,
                           [self, weak, generation] {
                               auto pinger = weak.lock();
                               // Not after the stop either: a late set-up must not leave a pinger running.
                               if (!self || !pinger || self->generation_ != generation || self->state_ != 1) return;
                               pinger->start();
                           });
        });
    }
    didChange("state");
    emit stateChanged(1);
    // The timed stop lives only as long as this object, so deleting it cancels a stop still
    // pending from before.
    delete stopTimer_.data();
    stopTimer_ = new QObject(this);
    ui::singleShot(stopTimer_, platform::dur::TWKPingVCTestLength, [this, generation] {
        performStop();
        // Tied to the controller and not to stopTimer_, so replacing the timer does not cancel it;
        // the generation number makes it harmless after a new start.
        ui::singleShot(this, platform::dur::TWKPingVCFinishDelay, [this, generation] { finish(generation); });
    });
    animTicker_->start();
    if (env_.notifications != nullptr) env_.notifications->post(kTWKNotificationStartedPingTest, this);
}

void TWKPingVC::record(const std::shared_ptr<platform::icmp::Pinger>& pinger, int eventType,
                       const platform::icmp::EchoSummary& summary, bool timedOut) {
    // Entries can be replaced while a test runs, so a pinger may report after its entry has gone.
    const std::optional<std::string> key = shortNameForPinger(pinger.get());
    if (!key) {
        QVLog(kError, "Unexpected pinger: {} . STOPPING.", pinger->description());
        pinger->stop();
        return;
    }
    auto event = std::make_shared<TWKPingEvent>();
    event->summary = summary;
    event->eventType = eventType;
    event->timestamp = ui::now();
    event->timedOut = timedOut;
    pingers_.at(*key).events.push_back(std::move(event));
}

void TWKPingVC::stopPinging() {
    if (state_ != 1) return;
    // Cancels the timed stop first, so that performStop does not run a second time for the same
    // test.
    delete stopTimer_.data();
    performStop();
}

void TWKPingVC::performStop() {
    willChange("state");
    for (auto& [key, entry] : pingers_) {
        if (entry.pinger) entry.pinger->stop();
        uint64_t good = 0, bad = 0;
        double sum = 0;
        for (const auto& event : entry.events) {
            // Sent requests are not answers and count neither way.
            if (event->eventType == 0) continue;
            if (event->summary.status == platform::icmp::kEchoSuccess) {
                ++good;
                sum += event->summary.rtt;
            } else {
                ++bad;
            }
        }
        // Only good answers enter the average: round trips of 0.02 and 0.04 plus one timeout
        // without success status give 0.03, with 2 good and 1 bad. With no good answer it is 0,
        // avoiding a division by zero.
        entry.avgrtt = good > 0 ? sum / static_cast<double>(good) : 0;
        entry.numgood = good;
        entry.numbad = bad;
    }
    TWKPingView* ping = pingView();
    // Called once the entries have their totals but while state_ is still 1.
    ping->finalizeLines();
    state_ = 2;
    didChange("state");
    emit stateChanged(2);
    ping->update();
}

// The finish step of the test of that generation; a later start voids it.
void TWKPingVC::finish(uint64_t generation) {
    if (generation != generation_ || state_ != 2) return;
    willChange("state");
    state_ = 3;
    animTicker_->stop();
    didChange("state");
    emit stateChanged(3);
    if (TWKPingView* ping = pingView()) ping->update();
    if (QPushButton* start = btnStartPingTests()) start->setEnabled(true);
}

TWKPingSummary TWKPingVC::summary() const {
    TWKPingSummary totals;
    totals.numservers = pingers_.size();
    // Returns before the division below, which would have a divisor of 0.
    if (pingers_.empty()) return totals;
    double sum = 0;
    for (const auto& [key, entry] : pingers_) {
        sum += static_cast<float>(entry.avgrtt);
        totals.numgood += entry.numgood;
        totals.numbad += entry.numbad;
    }
    // An average of the servers' averages, so each server weighs the same however many answers it
    // gave: 0.02 from ten answers and 0.04 from two give 0.03.
    totals.avgrtt = sum / static_cast<double>(pingers_.size());
    return totals;
}

// --- Summary text ----------------------------------------------------------------------------------

void TWKPingVC::updateFinalStr() {
    QWidget* root = view();
    TWKPreMojaveDarkMode::Bracket dark(root);
    // Before the finish there is no valid summary, so an earlier text is removed and its label and
    // button are hidden.
    if (state_ != 3) {
        setFinalStr(std::nullopt);
        return;
    }
    const int lines = summaryLinesForHeight(root->height());
    const TWKPingSummary totals = summary();
    const double avg = static_cast<float>(totals.avgrtt);
    const double percent = TWKPingPercentage(totals.numgood, totals.numbad);
    // Round trips are kept in seconds and shown in milliseconds.
    const double ms = avg * 1000;
    const std::time_t started = std::chrono::system_clock::to_time_t(pingStart_);
    std::tm local{};
    localtime_r(&started, &local);
    std::string text;
    // A taller pane shows more: first the percentage, then the average, then the counts, and last
    // the start time. Zero lines leave the text empty.
    switch (lines) {
        case 1: text = fmt::format("{:.0f}%", percent); break;
        case 2: text = fmt::format("{:.0f}%\navg {:.0f}ms", percent, ms); break;
        case 3: text = fmt::format("{:.0f}%\n{} / {}\navg {:.0f}ms", percent, totals.numgood, totals.numbad, ms); break;
        case 4:
            text = fmt::format("{:%H:%M}\n{:.0f}%\n{} / {}\navg {:.0f}ms", local, percent, totals.numgood,
                               totals.numbad, ms);
            break;
        default: break;
    }
    if (text.empty()) {
        setFinalStr(std::nullopt);
        finalAS_.reset();
        return;
    }
    const QString plain = QString::fromStdString(text);
    setFinalStr(plain);
    // The plain text with the good and bad counts coloured, line breaks as <br>.
    static const QRegularExpression counts(QStringLiteral("\n([0-9.]+) / ([0-9.]+)\n"));
    // The counts must have a line break on both sides, so only the layouts with three and four
    // lines match.
    const QRegularExpressionMatch match = counts.match(plain);
    QString body;
    if (match.hasMatch() && match.lastCapturedIndex() >= 2) {
        const qsizetype g0 = match.capturedStart(1), g1 = match.capturedEnd(1);
        const qsizetype b0 = match.capturedStart(2), b1 = match.capturedEnd(2);
        // The pieces are escaped one by one, since escaping the joined text would destroy the
        // colour tags. For "75%", "3 / 1" and "avg 20ms" on three lines, the captures span 4 to 5
        // and 8 to 9, leaving " / " between them uncoloured.
        body = plain.left(g0).toHtmlEscaped() + span(match.captured(1), "status-green-faded") +
               plain.mid(g1, b0 - g1).toHtmlEscaped() + span(match.captured(2), "status-red-faded") +
               plain.mid(b1).toHtmlEscaped();
    } else {
        body = plain.toHtmlEscaped();
    }
    // Comes after the escaping, which would otherwise turn the inserted tags into visible text.
    body.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    finalAS_ = QStringLiteral("<span style=\"color:%1\">%2</span>").arg(colorHex("label"), body);
    // Needed even after setFinalStr: that call saw the previous rich text, and it returns early
    // when the plain text is the same, although the colours or the font size may have changed.
    if (QLabel* status = pingStatusMini()) {
        status->setFont(ui::specFont(QStringLiteral("Lato"), fontSizeForWindowHeight(root->height())));
        status->setText(*finalAS_);
    }
}

void TWKPingVC::setFinalStr(std::optional<QString> text) {
    if (text == finalStr_) return;
    finalStr_ = std::move(text);
    QLabel* status = pingStatusMini();
    QPushButton* again = btnRestartPingTestsMini();
    // The rich text is shown only while there is a plain text too, so a leftover finalAS_ does not
    // appear after the summary was removed.
    if (status != nullptr) status->setText(finalStr_ && finalAS_ ? *finalAS_ : QString());
    // The summary and the button for another test appear and vanish together; both are null in the
    // full scene.
    for (QWidget* widget : {static_cast<QWidget*>(status), static_cast<QWidget*>(again)}) {
        if (widget != nullptr) widget->setVisible(finalStr_.has_value());
    }
}
