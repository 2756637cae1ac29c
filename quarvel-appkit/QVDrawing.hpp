#pragma once

// Drawing utilities: the shaded badge, two-dimensional value noise, a box blur of a bitmap and the alpha
// image of an angular gradient.
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <array>
#include <cstdint>

class QPainter;

// ---- Badge

// White bold text in a rounded pill of the fill colour, shaded, outlined in white and with a drop shadow,
// centred on the painter's origin. The painter is y-up (ui::YUp); fontSize and the pill are in points
// before `scale`. A null painter logs "QVDrawBadge() failed" and draws nothing.
void QVDrawBadge(QPainter* context, const QColor& fill, const QString& text, double fontSize, double scale);

// The pill for text whose image bounds are textImageBounds: height fontSize + 10, width the text's width
// + 12 but never below the height.
QSizeF QVBadgeSize(QRectF textImageBounds, double fontSize);

// ---- Noise

// The 256 entries (0..255) the noise is made from.
const std::array<uint8_t, 256>& QVNoiseHashTable();

// The table's value at a lattice point; any int coordinates, reduced modulo 256.
int noise2(int x, int y);
float lin_inter(float a, float b, float s);
// a + s²(3 − 2s)(b − a).
float smooth_inter(float a, float b, float s);
// Smoothly interpolated lattice noise in 0..255; meant for non-negative coordinates. A non-finite
// coordinate counts as 0.
float noise2d(float x, float y);
// depth octaves of noise2d from frequency freq, each of half the amplitude of the one before, divided by
// their total amplitude × 256: nominally 0..1. A depth of 0 or below gives NaN.
float perlin2d(float x, float y, float freq, int depth);

// ---- Box blur

// Each of the four bytes of every pixel becomes the mean (integer division) of the same byte over the
// boxSide × boxSide window whose rows and columns run from the pixel's minus boxSide / 2, edge pixels
// repeating; odd sides are centred, even ones reach one pixel further up and left. The source holds
// width × height pixels of four bytes, rows packed; each result goes to the destination word in the
// source's byte order. A side below 1 counts as 1 (a copy); a width or height below 1 does nothing. The
// source and destination must not overlap.
void boxBlurBitmap(const uint8_t* source, uint32_t* destination, int width, int height, int boxSide);

// ---- Angular gradient

// A Format_Alpha8 image of floor(width) × floor(height) pixels whose bytes follow the angle about
// (W / 2, H / 2) (integer halves), row 0 first: atan2(row − cy, column − cx) in [0, 2π) as a fraction t,
// the byte t × 255 with the flag, (1 − t) × 255 without, truncated. A ring width other than 0 then masks
// it with an ellipse inset by 1 point (and, when below min(cx, cy), one inset by ring + 1) through
// source-out and source-in compositing. A size below 1, above 16,384 or not finite gives a null image.
QImage QVCreateAngularGradientImage(bool flag, double width, double height, double ringWidth);
