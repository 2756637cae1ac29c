#pragma once

// Console-styled controls. A cell and its control are one widget here.
#include <QtWidgets/QPushButton>

// A control drawn in one of the console cell styles: 0 system bezel, 1 console look over the globe,
// 2 onboarding look.
class TWKConsoleCellStyleable {
public:
    virtual ~TWKConsoleCellStyleable() = default;
    virtual int consoleCellStyle() const = 0;
    // Stores the style and redraws.
    virtual void setConsoleCellStyle(int style) = 0;
    virtual void setBezelStyle(int style) = 0;
};

// A push button in a console cell style. Style 2 (the onboarding look) is a rounded rectangle of
// radius 8 stroked in "onboarding-bezel-stroke", filled with "onboarding-bezel-fill" (while pressed
// "onboarding-bezel-down-fill"), the title centred in "label". Other styles draw as a plain button.
class TWKConsoleButton : public QPushButton, public TWKConsoleCellStyleable {
    Q_OBJECT
public:
    explicit TWKConsoleButton(QWidget* parent = nullptr);
    explicit TWKConsoleButton(const QString& title, QWidget* parent = nullptr);

    int consoleCellStyle() const override { return style_; }
    void setConsoleCellStyle(int style) override;
    int bezelStyle() const { return bezelStyle_; }
    void setBezelStyle(int style) override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int style_ = 0;
    int bezelStyle_ = 0;
};
