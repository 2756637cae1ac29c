#pragma once

// Where the bubble and the console go for a step, in y-up screen coordinates (origin bottom-left).
#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>

#include <cstdint>

struct TWKTourPlacement {
    QRectF console;
    QRectF bubble;

    // console: the console window's frame; bubble: the bubble's size; arrows: its arrow sides; point: the
    // target, from the console's top-left (x right, y down) when isChild, else on the screen; screen:
    // the whole screen. The anchor (the first arrow's tip, else the centre) goes on the target, then
    // both windows move together so that their union fits the screen.
    static TWKTourPlacement place(QRectF console, QSizeF bubble, int32_t arrows, QPointF point, bool isChild,
                                  QRectF screen);
};
