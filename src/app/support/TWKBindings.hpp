#pragma once

// Controls bound to user-defaults keys of the standard defaults: each control is set from its key at
// once, writes the key when the user changes it, and follows later changes of the key made elsewhere.
// The bindings live as long as the control.
#include <string>

class QAbstractButton;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QSlider;
class QSpinBox;

// Checked state ↔ boolean.
void bindCheckBox(QAbstractButton* button, std::string key);
// The item whose data equals the stored value (integer or string data) ↔ that item's data. A stored
// value matching no item leaves the selection as it is.
void bindComboTag(QComboBox* combo, std::string key);
void bindSpinBox(QSpinBox* spin, std::string key);
void bindSpinBox(QDoubleSpinBox* spin, std::string key);
// Text ↔ string, written when editing finishes.
void bindLineEdit(QLineEdit* field, std::string key);
// Slider position ↔ number: the stored value is position / scale.
void bindSlider(QSlider* slider, std::string key, double scale);
