#pragma once

// Push buttons and pop-up buttons in the application's looks. Style 0 is the platform's look, 1 the
// console look over the globe (a capsule outline), 2 the onboarding look (a rounded rectangle); a button
// in any other style draws no bezel, a pop-up the platform's.
#include <QtWidgets/QPushButton>

#include "console/TWKPopUpButton.hpp"

class TWKConsoleCellStyleable {
public:
    virtual ~TWKConsoleCellStyleable() = default;
    virtual int consoleCellStyle() const = 0;
    // Stores any value and repaints.
    virtual void setConsoleCellStyle(int style) = 0;
    // 6 (shadowless square) or 11 (textured rounded); other values are ignored.
    virtual void setBezelStyle(int bezelStyle) = 0;
    virtual int bezelStyle() const = 0;
};

// A push button. The property "templateImage" (bool) marks its icon as a template: only the icon's alpha
// counts, tinted "label" while pressed, "secondaryLabel" enabled and "quaternaryLabel" disabled.
class TWKConsoleButton : public QPushButton, public TWKConsoleCellStyleable {
    Q_OBJECT
public:
    explicit TWKConsoleButton(QWidget* parent = nullptr);
    explicit TWKConsoleButton(const QString& text, QWidget* parent = nullptr);

    int consoleCellStyle() const override { return consoleCellStyle_; }
    void setConsoleCellStyle(int style) override;
    void setBezelStyle(int bezelStyle) override;
    int bezelStyle() const override { return bezelStyle_; }

    // The style-2 corner radius of a frame of that size (after the 0.5 inset).
    static double onboardingRadius(double width, double height);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void drawBezel(QPainter& painter, const QRectF& frame);
    void drawImage(QPainter& painter, const QRectF& frame);
    void drawTitle(QPainter& painter, const QRectF& frame);
    // Where the icon and the title go: the icon to the left of the title, the pair centred.
    void layoutContents(const QRectF& frame, QRectF* imageRect, QRectF* titleRect) const;

    int consoleCellStyle_ = 0;
    int bezelStyle_ = 11;
};

class TWKConsolePopUpButton : public TWKPopUpButton, public TWKConsoleCellStyleable {
    Q_OBJECT
public:
    explicit TWKConsolePopUpButton(QWidget* parent = nullptr);

    int consoleCellStyle() const override { return consoleCellStyle_; }
    void setConsoleCellStyle(int style) override;
    void setBezelStyle(int bezelStyle) override;
    int bezelStyle() const override { return bezelStyle_; }

    TWKControlSize controlSize() const { return controlSize_; }
    void setControlSize(TWKControlSize size);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The console look's constants of a control size.
    struct ConsoleMetrics {
        double bezelInset;
        double lineWidth;
        double chevronWidth;
        double chevronHeight;
        double chevronGap;
        double chevronRightInset;
    };
    static ConsoleMetrics consoleMetricsFor(TWKControlSize size);
    // Where the title is drawn before the console look's shift.
    QRectF titleFrame() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int consoleCellStyle_ = 0;
    int bezelStyle_ = 11;
    TWKControlSize controlSize_ = TWKControlSize::Regular;
};
