#pragma once

// The Interface pane: the globe (shown, low-power device, background tint), the sounds with a preview,
// and the default location found by a place search with completions.
#include <QtCore/QPointer>

#include <memory>
#include <optional>

#include "console/TWKLocationSuggestions.hpp"
#include "ui/ViewController.hpp"

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QV2DColorPicker;
class TWKAudio;
class TWKLocationFieldController;

namespace ui {
class ObservationBridge;
}

class TWKPrefsInterfaceVC : public ui::ViewController, public TWKLocationSuggestionsReceiver {
    Q_OBJECT
public:
    explicit TWKPrefsInterfaceVC(TWKAudio& audio, QObject* parent = nullptr);
    ~TWKPrefsInterfaceVC() override;

    void toggleGlobe();
    void toggleLowPower();
    void setGlobeTintToDefault();
    void changeSoundSet();
    void completeLocationSearch(TWKLocationCompletionButton* sender) override;
    // Sets the globe check box from the setting.
    void update();

    TWKLocationFieldController* locationController() const { return location_; }

    // The sets the resources hold: n for which sounds/<n>ping.wav exists.
    static std::vector<int> availableSoundSets();

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;
    void viewWillDisappear() override;

private:
    void buildObservations();
    void storeTint(double hue, double saturation);
    void updateBatteryNote();

    TWKAudio& audio_;
    QAbstractButton* btnShowGlobe_ = nullptr;
    QAbstractButton* lowPower_ = nullptr;
    QLabel* fieldChangesTakeEffect_ = nullptr;
    QV2DColorPicker* bgColorPicker_ = nullptr;
    QComboBox* soundSet_ = nullptr;
    QComboBox* soundCondition_ = nullptr;
    QLabel* onBatteryNote_ = nullptr;
    QLineEdit* locationSearchField_ = nullptr;
    TWKLocationFieldController* location_ = nullptr;
    ui::ObservationBridge* observations_ = nullptr;
    QPointer<QObject> preview_;
};
