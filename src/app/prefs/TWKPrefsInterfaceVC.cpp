/*
 * Keeps a form of controls in step with the standard defaults. Many controls are bound to their
 * key as they are built, while the globe check box, the tint picker and the default location are
 * loaded each time the pane appears and stored through handlers of their own. loadView has to run
 * before viewDidLoad, which connects the search field and the picker made there. The defaults
 * observation is made when the pane appears and ends when it disappears, as does a sound preview
 * still in progress.
 */
#include "TWKPrefsInterfaceVC.hpp"

#include <QtGui/QStandardItemModel>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QVBoxLayout>

#include <string>

#include "QV2DColorPicker.hpp"
#include "TWKLocationFieldController.hpp"
#include "app/TWKAppDelegate.hpp"
#include "app/TWKAppPrefs.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/support/TWKBindings.hpp"
#include "console/TWKAudio.hpp"
#include "crossproject_shared/NSUserDefaults_TWKAddition.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "ui/Bridge.hpp"
#include "ui/Bundle.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace dur = platform::dur;


namespace {

platform::Defaults& defaults() { return platform::Defaults::standard(); }

// The low-power value in force for this run: recorded once, at the first toggle in the process.
std::optional<bool> gLowPowerInForce;

// Rounds to the nearest float and widens it again, so 0.1 becomes about 0.10000000149.
double singlePrecision(double x) { return static_cast<double>(static_cast<float>(x)); }

}  // namespace

TWKPrefsInterfaceVC::TWKPrefsInterfaceVC(TWKAudio& audio, QObject* parent) : ui::ViewController(parent), audio_(audio) {}

TWKPrefsInterfaceVC::~TWKPrefsInterfaceVC() = default;

// Tries each number from 0 to 99, so gaps do no harm: with only 0ping.wav and 3ping.wav present
// the result is {0, 3}, in ascending order.
std::vector<int> TWKPrefsInterfaceVC::availableSoundSets() {
    std::vector<int> sets;
    for (int n = 0; n < 100; ++n) {
        if (ui::Bundle::pathForResource(std::to_string(n) + "ping", "wav", "sounds")) sets.push_back(n);
    }
    return sets;
}

void TWKPrefsInterfaceVC::loadView() {
    auto* view = new QWidget;
    auto* form = new QFormLayout(view);

    // The globe.
    auto* showGlobe = new QCheckBox(ui::localized("Show the globe"), view);
    showGlobe->setObjectName("btn_showGlobe");
    // This box is not bound to its key: the delegate does the switching and update() sets the box.
    // clicked is not emitted by setChecked, so update() cannot set off another toggle.
    connect(showGlobe, &QCheckBox::clicked, this, [this] { toggleGlobe(); });
    btnShowGlobe_ = showGlobe;
    form->addRow(ui::plainLabel(ui::localized("Globe:")), showGlobe);

    auto* lowPower = new QCheckBox(ui::localized("Use the low-power graphics device"), view);
    lowPower->setObjectName(kTWKPrefsGlobeLowPower);
    // toggleLowPower reads the new value back from the defaults, so the binding has to store it
    // before that handler runs. Keep this line ahead of the connection below.
    bindCheckBox(lowPower, kTWKPrefsGlobeLowPower);
    connect(lowPower, &QCheckBox::clicked, this, [this] { toggleLowPower(); });
    lowPower_ = lowPower;
    form->addRow(ui::plainLabel(QString()), lowPower);
    fieldChangesTakeEffect_ = new QLabel(view);
    fieldChangesTakeEffect_->setObjectName("field_changesTakeEffect");
    ui::setPlainText(fieldChangesTakeEffect_, ui::localized("Takes effect the next time Tarnwick starts."));
    fieldChangesTakeEffect_->setHidden(true);
    // The hidden note keeps its space, so the rows below do not jump when it appears.
    QSizePolicy keep = fieldChangesTakeEffect_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    fieldChangesTakeEffect_->setSizePolicy(keep);
    form->addRow(ui::plainLabel(QString()), fieldChangesTakeEffect_);

    auto* clouds = new QCheckBox(ui::localized("Show clouds"), view);
    clouds->setObjectName(kTWKPrefsGlobeShowClouds);
    bindCheckBox(clouds, kTWKPrefsGlobeShowClouds);
    form->addRow(ui::plainLabel(QString()), clouds);

    auto* tintRow = new QWidget(view);
    auto* tintLayout = new QHBoxLayout(tintRow);
    tintLayout->setContentsMargins(0, 0, 0, 0);
    bgColorPicker_ = new QV2DColorPicker(tintRow);
    bgColorPicker_->setObjectName("bgColorPicker");
    bgColorPicker_->setFixedSize(160, 48);
    auto* reset = new QPushButton(ui::localized("Reset"), tintRow);
    reset->setObjectName("btn_resetTint");
    connect(reset, &QPushButton::clicked, this, [this] { setGlobeTintToDefault(); });
    tintLayout->addWidget(bgColorPicker_);
    tintLayout->addWidget(reset, 0, Qt::AlignVCenter);
    tintLayout->addStretch(1);
    form->addRow(ui::plainLabel(ui::localized("Background tint:")), tintRow);

    auto* animate = new QCheckBox(ui::localized("Animate"), view);
    animate->setObjectName(kTWKPrefsAnimate);
    bindCheckBox(animate, kTWKPrefsAnimate);
    form->addRow(ui::plainLabel(ui::localized("Console:")), animate);

    // Sounds.
    soundSet_ = new QComboBox(view);
    soundSet_->setObjectName(kTWKPrefsSoundSet);
    // The label counts from one while the item's data keeps the file's number: the set of
    // 0ping.wav reads "Sound set 1" and carries 0.
    for (int n : availableSoundSets())
        soundSet_->addItem(ui::localized("Sound set") + " " + QString::number(n + 1), n);
    soundSet_->setEnabled(soundSet_->count() > 0);
    bindComboTag(soundSet_, kTWKPrefsSoundSet);
    // activated also fires when the user picks the set already chosen, so a set can be heard again
    // without switching away from it.
    connect(soundSet_, &QComboBox::activated, this, [this] { changeSoundSet(); });
    form->addRow(ui::plainLabel(ui::localized("Sounds:")), soundSet_);

    soundCondition_ = new QComboBox(view);
    soundCondition_->setObjectName(kTWKPrefsSoundEnableCondition);
    // The stored tag is not the row: "Always" is row 0 with tag 1, and "Never" is row 2 with tag
    // 0. updateBatteryNote finds the AC power item by its row, 1, so a change of order here must
    // be matched there.
    soundCondition_->addItem(ui::localized("Always"), 1);
    soundCondition_->addItem(ui::localized("Only on AC power"), 2);
    soundCondition_->addItem(ui::localized("Never"), 0);
    bindComboTag(soundCondition_, kTWKPrefsSoundEnableCondition);
    onBatteryNote_ = new QLabel(view);
    onBatteryNote_->setObjectName("field_onBattery");
    ui::setPlainText(onBatteryNote_, ui::localized("Running on battery"));
    auto* conditionRow = new QWidget(view);
    auto* conditionLayout = new QHBoxLayout(conditionRow);
    conditionLayout->setContentsMargins(0, 0, 0, 0);
    conditionLayout->addWidget(soundCondition_);
    conditionLayout->addWidget(onBatteryNote_);
    conditionLayout->addStretch(1);
    form->addRow(ui::plainLabel(ui::localized("Play sounds:")), conditionRow);

    auto* volume = new QSlider(Qt::Horizontal, view);
    volume->setObjectName(kTWKPrefsSoundVolume);
    volume->setRange(0, 100);
    bindSlider(volume, kTWKPrefsSoundVolume, 100.0);
    form->addRow(ui::plainLabel(ui::localized("Volume:")), volume);

    // Location.
    locationSearchField_ = new QLineEdit(view);
    locationSearchField_->setObjectName("locationSearchField");
    locationSearchField_->setPlaceholderText(ui::localized("Search for a place"));
    form->addRow(ui::plainLabel(ui::localized("Default location:")), locationSearchField_);

    auto* nearest = new QCheckBox(ui::localized("Use the nearest server by default"), view);
    nearest->setObjectName(kTWKPrefsUseNearestServerByDefault);
    bindCheckBox(nearest, kTWKPrefsUseNearestServerByDefault);
    form->addRow(ui::plainLabel(QString()), nearest);

    auto* sync = new QCheckBox(ui::localized("Sync custom servers with your account"), view);
    sync->setObjectName(kTWKPrefsSyncEnabled);
    bindCheckBox(sync, kTWKPrefsSyncEnabled);
    form->addRow(ui::plainLabel(ui::localized("Servers:")), sync);

    setView(view);
}

void TWKPrefsInterfaceVC::viewDidLoad() {
    // The two callbacks capture nothing and write straight to the standard defaults, so they do
    // not depend on this pane's state.
    TWKLocationFieldController::Options options;
    options.onEmptied = [] { NSUserDefaults_TWKAddition::setPlacemark(defaults(), nullptr, kTWKPrefsDefaultLocation); };
    options.completerFailureFormat = "MK completer failed {} with {}";
    options.onMapItem = [](const platform::MapItem& item) {
        NSUserDefaults_TWKAddition::setPlacemark(defaults(), &item.placemark, kTWKPrefsDefaultLocation);
    };
    // The pane is both the receiver, which gets completeLocationSearch from the drop-down, and the
    // QObject parent, which deletes the controller.
    location_ = new TWKLocationFieldController(locationSearchField_, this,
                                               TWKLocationFieldController::Owner::PrefsInterface, std::move(options),
                                               this);
    // The picker stores single-precision values and shows what was stored.
    bgColorPicker_->setComponentsChangedCB([this](double x, double y) { storeTint(x, y); });
    updateBatteryNote();
}

// The null check keeps a single bridge however often the pane appears; viewWillDisappear deletes
// it, so the next appearance makes a new one.
void TWKPrefsInterfaceVC::buildObservations() {
    if (observations_ != nullptr) return;
    observations_ = new ui::ObservationBridge(this);
    observations_->observe(defaults(), kTWKPrefsKeyConsoleShowGlobe, 0, "TWKPrefsInterfaceVC");
    observations_->observe(defaults(), kTWKPrefsGlobeLowPower, 0, "TWKPrefsInterfaceVC");
    connect(observations_, &ui::ObservationBridge::changed, this, [this](const ui::Change& change) {
        // This catches a change of the globe setting made outside this pane while it is showing.
        if (change.key == kTWKPrefsKeyConsoleShowGlobe) update();
    });
}

void TWKPrefsInterfaceVC::viewWillAppear() {
    buildObservations();
    // The picker's two editable components come from the defaults; the third is fixed at 0.2 and
    // is not stored.
    bgColorPicker_->setThirdComponent(0.2);
    bgColorPicker_->setComps({defaults().doubleForKey(kTWKPrefsGlobeBGHue), defaults().doubleForKey(kTWKPrefsGlobeBGSat)});
    std::optional<platform::Placemark> place =
        NSUserDefaults_TWKAddition::placemarkForKey(defaults(), kTWKPrefsDefaultLocation);
    // Without a stored place the field is emptied. Setting the text from code starts no completion
    // search.
    locationSearchField_->setText(place ? ui::qs(place->name) : QString());
    updateBatteryNote();
    update();
}

void TWKPrefsInterfaceVC::viewWillDisappear() {
    delete observations_;
    observations_ = nullptr;
    // A preview in progress stops with the window.
    delete preview_;
    // The drop-down is made on first use, so there may be none to close; asking for it here does
    // not create one.
    if (location_ != nullptr && location_->suggestionsWC() != nullptr) location_->suggestionsWC()->cancelSuggestions();
}

void TWKPrefsInterfaceVC::update() {
    if (btnShowGlobe_ != nullptr) btnShowGlobe_->setChecked(defaults().boolForKey(kTWKPrefsKeyConsoleShowGlobe));
}

// The box is set from the setting in a later main-queue job, after the click has been handled. A
// toggle that did not change the setting, for instance because there is no delegate, makes the box
// flip back.
void TWKPrefsInterfaceVC::toggleGlobe() {
    if (TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate()) delegate->toggleGlobe();
    platform::dispatch::mainQueue()->async([self = QPointer<TWKPrefsInterfaceVC>(this)] {
        if (self) self->update();
    });
}

// The setting has already changed when this runs, so at the first toggle its opposite is the value
// this run started with. Going from off to on records off and shows the note, since on differs
// from it; going back to off matches the record and hides the note. The record belongs to the
// process, so a pane made later compares with the same value.
void TWKPrefsInterfaceVC::toggleLowPower() {
    const bool current = defaults().boolForKey(kTWKPrefsGlobeLowPower);
    if (!gLowPowerInForce) gLowPowerInForce = !current;
    fieldChangesTakeEffect_->setHidden(current == *gLowPowerInForce);
}

void TWKPrefsInterfaceVC::storeTint(double hue, double saturation) {
    defaults().setDouble(kTWKPrefsGlobeBGHue, singlePrecision(hue));
    defaults().setDouble(kTWKPrefsGlobeBGSat, singlePrecision(saturation));
    // The picker is given the values read back from the defaults, so it shows the rounded pair and
    // not the raw position.
    bgColorPicker_->setComps({defaults().doubleForKey(kTWKPrefsGlobeBGHue), defaults().doubleForKey(kTWKPrefsGlobeBGSat)});
}

// Writes the registered default values as settings of their own. A key with no registered default,
// or one that is not a number, counts as 0, and the rounding matches storeTint.
void TWKPrefsInterfaceVC::setGlobeTintToDefault() {
    auto registered = [](const char* key) {
        std::optional<platform::Value> v = TWKAppDelegate::defaultDefaultForKey(key);
        return singlePrecision(v ? platform::json::asDouble(*v).value_or(0) : 0);
    };
    const double hue = registered(kTWKPrefsGlobeBGHue);
    const double saturation = registered(kTWKPrefsGlobeBGSat);
    defaults().setDouble(kTWKPrefsGlobeBGHue, hue);
    defaults().setDouble(kTWKPrefsGlobeBGSat, saturation);
    bgColorPicker_->setComps({hue, saturation});
}

// The preview plays ping after the start delay, pong one gap later and fail one gap after that.
// The chain object is the context of every step, so deleting it drops the steps still to come:
// choosing another set during the ping starts over with the new one.
void TWKPrefsInterfaceVC::changeSoundSet() {
    delete preview_;
    QObject* chain = new QObject(this);
    preview_ = chain;
    // The steps capture the audio object's address, so the object behind the constructor's
    // reference has to outlive the pane.
    TWKAudio* audio = &audio_;
    ui::singleShot(chain, dur::TWKPrefsSoundPreviewStart, [chain, audio] {
        audio->playPingWithCB();
        ui::singleShot(chain, dur::TWKPrefsSoundPreviewGap, [chain, audio] {
            audio->playPongWithCB();
            ui::singleShot(chain, dur::TWKPrefsSoundPreviewGap, [chain, audio] {
                audio->playFailWithCB();
                // deleteLater is used because this step still runs on behalf of chain; preview_ is
                // a QPointer and becomes null once the object is gone.
                chain->deleteLater();
            });
        });
    });
}

// A null sender stands for no choice and empties the field.
void TWKPrefsInterfaceVC::completeLocationSearch(TWKLocationCompletionButton* sender) {
    if (location_ == nullptr) return;
    location_->completeLocationSearch(sender != nullptr ? std::optional(sender->completion()) : std::nullopt);
}

// Without a delegate both answers are false. On a machine without a battery the AC power item is
// greyed out and the note hidden; disabling the item does not alter a choice already made.
void TWKPrefsInterfaceVC::updateBatteryNote() {
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    const bool hasBattery = delegate != nullptr && delegate->hasABattery();
    const bool onBattery = delegate != nullptr && delegate->isOnBattery();
    if (soundCondition_ != nullptr) {
        if (auto* model = qobject_cast<QStandardItemModel*>(soundCondition_->model())) {
            if (QStandardItem* item = model->item(1)) item->setEnabled(hasBattery);
        }
    }
    if (onBatteryNote_ != nullptr) onBatteryNote_->setVisible(onBattery);
}
