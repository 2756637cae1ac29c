/*
 * Ties controls to preference keys in both directions. In each bind function, follow shows the
 * stored value at once and again on later changes, and a signal connected afterwards writes the
 * user's input back. No state is kept besides the bridge and the connections, which belong to the
 * control. Callers must add items and set ranges before binding, since the first refresh happens
 * inside the call.
 */
#include "TWKBindings.hpp"

#include <QtCore/QSignalBlocker>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QSlider>
#include <QtWidgets/QSpinBox>

#include <cmath>
#include <functional>

#include "platform/defaults.hpp"
#include "platform/value.hpp"
#include "ui/Bridge.hpp"

namespace {

platform::Defaults& defaults() { return platform::Defaults::standard(); }

// Calls refresh now and after every change of the key, for as long as the control lives.
void follow(QWidget* control, const std::string& key, std::function<void()> refresh) {
    auto* bridge = new ui::ObservationBridge(control);
    bridge->observe(defaults(), key, 0, "TWKBindings");
    QObject::connect(bridge, &ui::ObservationBridge::changed, control, [refresh](const ui::Change&) { refresh(); });
    refresh();
}

// Finds the first item whose tag equals the stored value, compared as text for string tags and as
// an integer for others. Gives -1 when none matches, including when the stored type does not fit
// the tags.
int comboIndexFor(const QComboBox* combo, const platform::Value& stored) {
    for (int i = 0; i < combo->count(); ++i) {
        const QVariant data = combo->itemData(i);
        if (data.typeId() == QMetaType::QString) {
            if (std::optional<std::string> s = platform::json::asString(stored); s && data.toString().toStdString() == *s)
                return i;
        } else if (std::optional<int64_t> n = platform::json::asInt(stored); n && data.toLongLong() == *n) {
            return i;
        }
    }
    return -1;
}

}  // namespace

void bindCheckBox(QAbstractButton* button, std::string key) {
    button->setCheckable(true);
    follow(button, key, [button, key] {
        // Keeps a value that came from the settings from being written straight back by the
        // toggled handler.
        QSignalBlocker block(button);
        button->setChecked(defaults().boolForKey(key));
    });
    QObject::connect(button, &QAbstractButton::toggled, button,
                     [key](bool on) { defaults().setBool(key, on); });
}

void bindComboTag(QComboBox* combo, std::string key) {
    follow(combo, key, [combo, key] {
        const int index = comboIndexFor(combo, defaults().objectForKey(key));
        // A stored value without an item leaves both the current choice and the setting as they
        // are.
        if (index < 0) return;
        QSignalBlocker block(combo);
        combo->setCurrentIndex(index);
    });
    // activated comes only from a user's choice, unlike currentIndexChanged, which code can also
    // set off.
    QObject::connect(combo, &QComboBox::activated, combo, [combo, key](int index) {
        const QVariant data = combo->itemData(index);
        // Written in the tag's own type, because comboIndexFor compares by that type when reading
        // it back.
        if (data.typeId() == QMetaType::QString) {
            defaults().setString(key, data.toString().toStdString());
        } else {
            defaults().setInteger(key, data.toLongLong());
        }
    });
}

void bindSpinBox(QSpinBox* spin, std::string key) {
    follow(spin, key, [spin, key] {
        QSignalBlocker block(spin);
        // The box clamps to its range: with a range of 1 to 65535 a stored 0 shows as 1, but stays
        // 0 until the user changes it.
        spin->setValue(static_cast<int>(defaults().integerForKey(key)));
    });
    QObject::connect(spin, &QSpinBox::valueChanged, spin, [key](int v) { defaults().setInteger(key, v); });
}

void bindSpinBox(QDoubleSpinBox* spin, std::string key) {
    follow(spin, key, [spin, key] {
        QSignalBlocker block(spin);
        spin->setValue(defaults().doubleForKey(key));
    });
    QObject::connect(spin, &QDoubleSpinBox::valueChanged, spin, [key](double v) { defaults().setDouble(key, v); });
}

void bindLineEdit(QLineEdit* field, std::string key) {
    follow(field, key, [field, key] {
        const QString text = QString::fromStdString(defaults().stringForKey(key).value_or(""));
        // Setting equal text would still move the cursor to the end. No blocker is needed, as
        // setText does not emit editingFinished.
        if (field->text() != text) field->setText(text);
    });
    QObject::connect(field, &QLineEdit::editingFinished, field, [field, key] {
        const std::string text = field->text().toStdString();
        // Leaving the field without a change also ends up here; the comparison avoids a needless
        // write and the refresh it would bring.
        if (defaults().stringForKey(key) != text) defaults().setString(key, text);
    });
}

void bindSlider(QSlider* slider, std::string key, double scale) {
    follow(slider, key, [slider, key, scale] {
        QSignalBlocker block(slider);
        // Rounded, not cut off: with a scale of 100, a stored 0.29 multiplies to just under 29,
        // and a plain cast would show 28.
        slider->setValue(static_cast<int>(std::lround(defaults().doubleForKey(key) * scale)));
    });
    // The inverse of the refresh, so scale must not be zero: position 29 at scale 100 is stored as
    // 0.29.
    QObject::connect(slider, &QSlider::valueChanged, slider,
                     [key, scale](int v) { defaults().setDouble(key, v / scale); });
}
