#pragma once

// The bubble's window: frameless, always on top, with a clear background, sized by its content.
#include <QtWidgets/QWidget>

class TWKTourWindow : public QWidget {
    Q_OBJECT
public:
    explicit TWKTourWindow(QWidget* parent = nullptr);
};
