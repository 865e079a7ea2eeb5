#pragma once
// The window's fixed dark palette, and the conversion every view needs: layouts are given in
// points (logical pixels) with the origin at the bottom-left.

#include <QColor>
#include <QRectF>

#include "look.hpp"


namespace talvermin::qt {

namespace Theme {
inline QColor srgb(double r, double g, double b, double a = 1.0) { return QColor::fromRgbF(float(r), float(g), float(b), float(a)); }

inline const QColor canvasTop = srgb(0.055, 0.078, 0.071);
inline const QColor edgeCanvasTop = srgb(0.067, 0.075, 0.063);
inline const QColor canvasMid = srgb(0.043, 0.063, 0.055);
inline const QColor canvasBottom = srgb(0.027, 0.039, 0.035);
inline const QColor cardFill = srgb(0.067, 0.102, 0.086, 0.9);
inline const QColor trackFill = srgb(0.039, 0.059, 0.051);
inline const QColor emeraldDeep = srgb(0.02, 0.588, 0.412);
inline const QColor emerald = srgb(0.063, 0.725, 0.506);
inline const QColor emeraldBright = srgb(0.204, 0.827, 0.6);
inline const QColor emeraldLight = srgb(0.431, 0.906, 0.718);
inline const QColor amber = srgb(0.961, 0.62, 0.043);
inline const QColor amberBright = srgb(0.984, 0.749, 0.141);
inline const QColor amberLight = srgb(0.992, 0.902, 0.541);
inline const QColor danger = srgb(0.973, 0.443, 0.443);
inline const QColor textPrimary = srgb(0.925, 0.949, 0.937);
inline const QColor textSecondary = srgb(0.639, 0.698, 0.671);
inline const QColor textMuted = srgb(0.49, 0.529, 0.514);
inline const QColor white = srgb(1, 1, 1);
inline const QColor clear = srgb(0, 0, 0, 0);

// The colour with its alpha replaced (not multiplied).
inline QColor at(const QColor& colour, double alpha) {
    QColor result = colour;
    result.setAlphaF(float(alpha));
    return result;
}

// The accent families: emerald by default, amber in the edge look.
inline QColor accent(WindowLook look) { return look == WindowLook::edge ? amber : emerald; }
inline QColor brightAccent(WindowLook look) { return look == WindowLook::edge ? amberBright : emeraldBright; }
inline QColor lightAccent(WindowLook look) { return look == WindowLook::edge ? amberLight : emeraldLight; }
} // namespace Theme

// A frame given bottom-up (x, y from the parent's bottom-left) as a Qt geometry.
QRect frameInParent(double parentHeight, double x, double y, double width, double height);

} // namespace talvermin::qt
