#pragma once

// A field of colours in which two components vary along the axes and a third stays fixed, with a round knob
// at the chosen position. Clicks and drags move the knob and report the two components.
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <functional>

// The knob position as fractions of the field (0 at the left and bottom edges).
struct QV2Components {
    double compX = 0.5;
    double compY = 0.5;
};

// Axes: the flag 16 selects hue-saturation-brightness, 32 red-green-blue; 1, 2 and 4 name the fixed
// component (the model's third, second, first). X and Y take the other two in model order. Any other value
// paints black when 16 or 32 is set, otherwise white.
class QV2DColorPicker : public QWidget {
    Q_OBJECT
public:
    explicit QV2DColorPicker(QWidget* parent = nullptr);
    ~QV2DColorPicker() override;

    int axes() const { return axes_; }
    // Keeps the low 17 bits.
    void setAxes(int axes);
    double thirdComponent() const { return thirdComponent_; }
    void setThirdComponent(double value);
    double pickerSize() const { return pickerSize_; }
    void setPickerSize(double diameter);
    QV2Components comps() const { return comps_; }
    // Stored as given, without clamping.
    void setComps(QV2Components comps);

    QColor color() const { return colorForComps(comps_); }
    QColor colorForComps(QV2Components comps) const;

    std::function<void(double compX, double compY)> componentsChangedCB() const { return componentsChangedCB_; }
    void setComponentsChangedCB(std::function<void(double compX, double compY)> callback);
    // Also write each mouse change to the user defaults "viewHue" and "viewSat".
    bool legacy_setSUD() const { return legacySetSUD_; }
    void setLegacy_setSUD(bool on) { legacySetSUD_ = on; }

    // The field in y-up points: the bounds inset by pickerSize / 2 + 2 on each side, made integral.
    static QRectF pickerBounds(QSizeF viewSize, double pickerSize);
    // The field's pixels, row 0 at the top (Y = 1), bytes R, G, B, A. Null when width or height is below 1.
    static QImage makeFieldImage(int width, int height, int axes, double third);
    static QColor colorFor(int axes, double third, QV2Components comps);

    // The cached field image (null until drawn, and after a change that drops it).
    const QImage& fieldImage() const { return fieldImage_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void invalidateImage() { fieldImage_ = QImage(); }
    void processMouse(QPointF position);

    QImage fieldImage_;
    double pickerSize_ = 8;
    int axes_ = 17;
    double thirdComponent_ = 0.5;
    QV2Components comps_;
    bool legacySetSUD_ = false;
    std::function<void(double, double)> componentsChangedCB_;
};
