/*
 * Converts points, sizes and rectangles field by field between the platform's types and Qt's
 * floating-point ones. Rectangles stay origin plus size in both directions, so a negative width or
 * height passes through without being normalised.
 */
#pragma once

// Where the platform's geometry meets Qt's.
#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>

#include "platform/geometry.hpp"

namespace ui {

inline QPointF toQt(const platform::Point& p) { return {p.x, p.y}; }
inline QSizeF toQt(const platform::Size& s) { return {s.width, s.height}; }
inline QRectF toQt(const platform::Rect& r) { return {r.origin.x, r.origin.y, r.size.width, r.size.height}; }

inline platform::Point fromQt(const QPointF& p) { return {p.x(), p.y()}; }
inline platform::Size fromQt(const QSizeF& s) { return {s.width(), s.height()}; }
inline platform::Rect fromQt(const QRectF& r) { return {{r.x(), r.y()}, {r.width(), r.height()}}; }

}  // namespace ui
