#pragma once
// Type for the window: the bundled faces, and text measured and drawn at exact sizes.
//
// Sizes are points, one point one logical pixel, fractions kept (10.5 stays 10.5 at every
// device pixel ratio). Qt rounds a font's pixel size to a whole number, so a fractional size is
// drawn from a font k times as large under a 1/k scale, with unhinted (design) advances.

#include <QFont>
#include <QRectF>
#include <QString>
#include <filesystem>

class QPainter;

namespace talvermin::qt {

enum class FontKind { system, monospaced, monospacedDigits };

struct TextStyle {
    FontKind kind = FontKind::system;
    double size = 12;                     // em size in points
    QFont::Weight weight = QFont::Normal;
    double letterSpacing = 0;             // added after every character, in points
};

// The families in use: the bundled ones when they could be loaded (or are installed on the
// system), else the system's general and fixed-pitch fonts.
struct Faces {
    QString system;
    QString monospaced;
    int bundledFilesLoaded = 0;
};

// Registers the font files in `folder` with Qt; returns how many it took.
int loadFontFiles(const std::filesystem::path& folder);

// The folder the installer's fonts come from: Resources/fonts beside the executable's folder
// (Contents/MacOS -> Contents/Resources/fonts in the bundle, bin -> Resources/fonts in a build).
std::filesystem::path bundledFontFolder();

// Loads the bundled fonts on first use and chooses the families; main thread only.
const Faces& faces();

// The Qt font a style is drawn with, and the scale it is drawn under (`font` is `scale` times
// the style's size).
struct ScaledFont {
    QFont font;
    double scale = 1;
};
ScaledFont scaledFont(const TextStyle& style);

struct LineMetrics {
    double ascent = 0, descent = 0, lineSpacing = 0;
};
LineMetrics lineMetrics(const TextStyle& style);

// Width of one line of text, as drawn.
double textAdvance(const TextStyle& style, const QString& text);

// The text shortened in the middle with "…" to fit `width`; the text itself when it fits.
QString elidedInMiddle(const TextStyle& style, const QString& text, double width);

// For a message: shortened inside its longest address (a URL or a path), never in its words, so
// that the reason stays readable; in the middle, as elidedInMiddle, when it has no address or
// its words alone do not fit.
QString elidedInsideAddress(const TextStyle& style, const QString& text, double width);

// One line of text with its baseline starting at `origin`.
void drawText(QPainter& painter, const TextStyle& style, QPointF origin, const QString& text);

// One line of text in `box`, centred vertically and aligned horizontally (left, right or centre).
void drawText(QPainter& painter, const TextStyle& style, const QRectF& box, Qt::Alignment alignment,
              const QString& text);

// Text wrapped at word boundaries (anywhere inside a word longer than a line) to `width`.
double wrappedTextHeight(const TextStyle& style, const QString& text, double width);
void drawWrappedText(QPainter& painter, const TextStyle& style, const QRectF& box, const QString& text);

} // namespace talvermin::qt
