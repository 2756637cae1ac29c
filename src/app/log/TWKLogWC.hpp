#pragma once

// The log window: a row of the level pop-up and the Clear, Export… and Delete All buttons over the
// content (TWKLogVC).
#include <QtGui/QImage>

#include "ui/WindowController.hpp"

class QComboBox;

// The level pop-up's image of tag 1, 2 or 4: 38 × 8, 28 × 8 or 18 × 8 points at that pixel ratio, dot n
// an 8 × 8 circle at x = 10 n in the colours from debug (tag 1), notice (2) or warning (4) up to error.
// A null image for another tag.
QImage TWKLogLevelDotsImage(int tag, qreal devicePixelRatio);

class TWKLogWC : public ui::WindowController {
    Q_OBJECT
public:
    explicit TWKLogWC(QObject* parent = nullptr);

    // The window's actions, passed to the content controller when it is a TWKLogVC.
    void clear();
    void exportLog();
    void deleteAll();

    QComboBox* displayMenu() const { return displayMenu_; }

protected:
    void loadWindow() override;
    void windowDidLoad() override;

private:
    void selectStoredLevel();

    QComboBox* displayMenu_ = nullptr;
};

// Storyboard "Log": the initial controller, a TWKLogWC with a TWKLogVC.
void registerLogScenes();
