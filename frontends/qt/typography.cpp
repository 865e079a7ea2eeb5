/*
 * Chooses the font families, then measures, shortens and draws text in points. Fonts are built
 * several times larger than asked, and each measurement is divided by that scale while the painter
 * is scaled down by it, so measuring and drawing agree at fractional sizes. One cache, filled on
 * first use of a style, serves both. Styles with monospaced digits take a separate path that gives
 * each digit an equal cell; the wrapped text functions use a QTextLayout instead. The fonts need a
 * running QGuiApplication.
 */
#include "typography.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "talvermin/system/bundle.hpp"

namespace talvermin::qt {

int loadFontFiles(const std::filesystem::path& folder) {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    // The error code overloads do not throw: a missing folder gives an empty loop and a result of
    // 0. The extension test is case-sensitive, so a name ending in .TTF is passed over.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto extension = it->path().extension();
        if (extension == ".otf" || extension == ".ttf") files.push_back(it->path());
    }
    // Directory order is unspecified; sorting registers the fonts in the same order on each run.
    std::sort(files.begin(), files.end());
    int loaded = 0;
    for (const auto& file : files) {
        if (QFontDatabase::addApplicationFont(QString::fromStdString(file.string())) >= 0) ++loaded;
    }
    return loaded;
}

std::filesystem::path bundledFontFolder() {
    // Two levels up from the executable: /opt/app/bin/run gives /opt/app/Resources/fonts.
    return currentExecutablePath().parent_path().parent_path() / "Resources" / "fonts";
}

const Faces& faces() {
    static const Faces chosen = [] {
        Faces result;
        // Must come before the family lookups below, which find the bundled faces only once they
        // are registered. The static initialiser runs this once, on the first call.
        result.bundledFilesLoaded = loadFontFiles(bundledFontFolder());
        // The same faces installed on the system serve as well; otherwise the system's own.
        result.system = QFontDatabase::hasFamily("Inter") ? QString("Inter")
                                                          : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
        result.monospaced = QFontDatabase::hasFamily("JetBrains Mono")
                                ? QString("JetBrains Mono")
                                : QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
        return result;
    }();
    return chosen;
}

namespace {

// A power of two, at least 4, that makes the size a whole number of pixels (1/16 point at
// worst). At 4 times the size, Qt's advances (in 64ths of a pixel) are exact to 1/256 point.
double scaleFor(double size) {
    // Size 10.5 gives 42 pixels at 4, so 4 is returned; 10.125 gives 40.5 at 4 but 81 at 8, so 8.
    // A size that is whole at neither gets 16 and is rounded to a pixel by the caller.
    for (double scale = 4; scale < 16; scale *= 2) {
        if (std::abs(size * scale - std::round(size * scale)) < 1e-6) return scale;
    }
    return 16;
}

struct DigitFont {
    ScaledFont scaled;
    double digitCell = 0; // the widest digit: every digit gets this advance (tabular figures)
};

const DigitFont& fontFor(const TextStyle& style) {
    using Key = std::tuple<int, double, int, double>;
    // Callers hold references to entries; a std::map leaves its elements in place as others are
    // added, so these stay valid. No lock guards it, so the callers must share one thread.
    static std::map<Key, DigitFont> cache; // the window uses a dozen styles
    const Key key{int(style.kind), style.size, int(style.weight), style.letterSpacing};
    if (const auto found = cache.find(key); found != cache.end()) return found->second;

    DigitFont entry;
    const double scale = scaleFor(style.size);
    QFont font;
    font.setFamilies({style.kind == FontKind::monospaced ? faces().monospaced : faces().system});
    if (style.kind == FontKind::monospaced) font.setStyleHint(QFont::Monospace);
    font.setPixelSize(int(std::lround(style.size * scale)));
    font.setWeight(style.weight);
    // Unhinted: advances are the design's, so sizes scale exactly.
    font.setHintingPreference(QFont::PreferNoHinting);
    // The spacing is in font pixels, so it grows with the scale and comes back to points when the
    // text is scaled down.
    if (style.letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, style.letterSpacing * scale);
    entry.scaled = {font, scale};
    if (style.kind == FontKind::monospacedDigits) {
        const QFontMetricsF metrics(font);
        for (char digit = '0'; digit <= '9'; ++digit) {
            entry.digitCell = std::max(entry.digitCell, metrics.horizontalAdvance(QChar(digit)) / scale);
        }
    }
    return cache.emplace(key, entry).first->second;
}

// Text split into runs of digits and of everything else, for tabular figures.
template <typename Visit>
void forEachRun(const QString& text, Visit visit) {
    // The text "v12 3" is visited as "v", "12", " " and "3". Empty text is not visited at all.
    qsizetype start = 0;
    while (start < text.size()) {
        const bool digits = text[start].isDigit();
        qsizetype end = start;
        while (end < text.size() && text[end].isDigit() == digits) ++end;
        visit(QStringView(text).mid(start, end - start), digits);
        start = end;
    }
}

double plainAdvance(const ScaledFont& font, QStringView text) {
    return QFontMetricsF(font.font).horizontalAdvance(text.toString()) / font.scale;
}

} // namespace

ScaledFont scaledFont(const TextStyle& style) { return fontFor(style).scaled; }

LineMetrics lineMetrics(const TextStyle& style) {
    const auto& font = fontFor(style).scaled;
    const QFontMetricsF metrics(font.font);
    return {metrics.ascent() / font.scale, metrics.descent() / font.scale, metrics.lineSpacing() / font.scale};
}

double textAdvance(const TextStyle& style, const QString& text) {
    const auto& font = fontFor(style);
    if (style.kind != FontKind::monospacedDigits) return plainAdvance(font.scaled, text);
    double width = 0;
    forEachRun(text, [&](QStringView run, bool digits) {
        // Equal cells make "10" and "11" the same width, so a changing number does not shift the
        // text after it.
        width += digits ? double(run.size()) * font.digitCell : plainAdvance(font.scaled, run);
    });
    return width;
}

QString elidedInsideAddress(const TextStyle& style, const QString& text, double width) {
    if (textAdvance(style, text) <= width) return text;
    // The longest address in the text: a word holding a "/" (a URL, a path) or a "host:port",
    // without the quotes and punctuation of the sentence around it.
    static const QRegularExpression hostAndPort(QStringLiteral("^[^\\s/]+:[0-9]+$"));
    qsizetype bestStart = -1, bestLength = 0;
    for (qsizetype at = 0; at < text.size();) {
        while (at < text.size() && text[at].isSpace()) ++at;
        qsizetype end = at;
        while (end < text.size() && !text[end].isSpace()) ++end;
        auto word = QStringView(text).mid(at, end - at);
        qsizetype start = at;
        while (!word.isEmpty() && QStringLiteral(".,;:)'\"").contains(word.back())) word.chop(1);
        // The start moves with each character dropped at the front, so that the cut below leaves
        // that character with the words before. From "(/opt/a)," the address is /opt/a, starting
        // one past the bracket.
        while (!word.isEmpty() && QStringLiteral("('\"").contains(word.front())) {
            word = word.mid(1);
            ++start;
        }
        const bool address = word.contains(u'/') || hostAndPort.match(word).hasMatch();
        // Strictly longer, so the first of two addresses of equal length is the one shortened.
        if (address && word.size() > bestLength) {
            bestStart = start;
            bestLength = word.size();
        }
        at = end;
    }
    if (bestStart < 0) return elidedInMiddle(style, text, width);
    const QString before = text.left(bestStart), after = text.mid(bestStart + bestLength);
    const QString address = text.mid(bestStart, bestLength);
    // As much of the address as fits with every word around it, cut in its middle.
    const double room = width - textAdvance(style, before) - textAdvance(style, after);
    const double ellipsisWidth = textAdvance(style, QString(QChar(0x2026)));
    // With a width of 200 and surrounding words of 60 and 30, the address has a room of 110. When
    // not even an ellipsis fits in the room, the whole text is cut in its middle instead.
    if (room < ellipsisWidth) return elidedInMiddle(style, text, width); // the words alone do not fit
    return before + elidedInMiddle(style, address, room) + after;
}

QString elidedInMiddle(const TextStyle& style, const QString& text, double width) {
    if (textAdvance(style, text) <= width) return text;
    // Cut only between graphemes, keeping as many as fit, half from each end.
    std::vector<qsizetype> bounds;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // The finder returns -1 past the end, which stops the loop. The bounds then run from 0 to the
    // text's size, one more than there are graphemes.
    for (qsizetype at = 0; at >= 0; at = finder.toNextBoundary()) bounds.push_back(at);
    const auto graphemes = qsizetype(bounds.size()) - 1;
    const QString ellipsis(QChar(0x2026));
    auto keeping = [&](qsizetype count) {
        // An odd count favours the head: keeping 5 of 7 graphemes takes the first 3 and, from
        // bounds[5], the last 2.
        const auto head = (count + 1) / 2, tail = count / 2;
        return text.left(bounds[head]) + ellipsis + text.mid(bounds[graphemes - tail]);
    };
    qsizetype low = 0, high = graphemes - 1; // `low` graphemes always fit (or nothing does)
    while (low < high) {
        // Rounded up so that the search advances: with low 3 and high 4 the middle is 4, whereas 3
        // would leave low unchanged for ever.
        const auto middle = (low + high + 1) / 2;
        if (textAdvance(style, keeping(middle)) <= width) low = middle;
        else high = middle - 1;
    }
    // When not one grapheme fits beside it, this is the ellipsis alone, even if that is wider than
    // asked.
    return keeping(low);
}

void drawText(QPainter& painter, const TextStyle& style, QPointF origin, const QString& text) {
    const auto& font = fontFor(style);
    const double scale = font.scaled.scale;
    painter.save();
    painter.translate(origin);
    // From here on the painter's units are font pixels, which is why positions in points are
    // multiplied by the scale below.
    if (scale != 1) painter.scale(1 / scale, 1 / scale);
    painter.setFont(font.scaled.font);
    if (style.kind != FontKind::monospacedDigits) {
        painter.drawText(QPointF(0, 0), text);
    } else {
        double x = 0;
        forEachRun(text, [&](QStringView run, bool digits) {
            if (!digits) {
                painter.drawText(QPointF(x * scale, 0), run.toString());
                x += plainAdvance(font.scaled, run);
                return;
            }
            for (const QChar digit : run) {
                // Centres a narrow digit in its cell: a cell of 8 and an advance of 6 leave 1 on
                // each side. The position then moves on by the full cell, as in textAdvance().
                const double inset = (font.digitCell - plainAdvance(font.scaled, QStringView(&digit, 1))) / 2;
                painter.drawText(QPointF((x + inset) * scale, 0), QString(digit));
                x += font.digitCell;
            }
        });
    }
    painter.restore();
}

void drawText(QPainter& painter, const TextStyle& style, const QRectF& box, Qt::Alignment alignment,
              const QString& text) {
    const auto metrics = lineMetrics(style);
    double x = box.left();
    if (alignment & (Qt::AlignRight | Qt::AlignHCenter)) {
        // Negative when the text is wider than the box: centred text then sticks out on both
        // sides, right-aligned text on the left. Nothing is clipped here.
        const double free = box.width() - textAdvance(style, text);
        x += alignment & Qt::AlignRight ? free : free / 2;
    }
    // Centres ascent plus descent in the box and gives the baseline: height 21, ascent 12 and
    // descent 4 put it at 14.5, with the text from 2.5 to 18.5.
    drawText(painter, style, QPointF(x, box.top() + (box.height() + metrics.ascent - metrics.descent) / 2), text);
}

namespace {

// Lays the text out in lines of `width`; returns the height in points.
double layOut(QTextLayout& layout, const ScaledFont& font, double width) {
    QTextOption option;
    // Breaks at word boundaries, and inside a word only when it is too long for a line, as a long
    // path can be.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The layout works in font pixels: a width of 200 points at scale 4 is 800. The height is
        // divided back on return.
        line.setLineWidth(width * font.scale);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y / font.scale;
}

} // namespace

double wrappedTextHeight(const TextStyle& style, const QString& text, double width) {
    const auto& font = fontFor(style).scaled;
    QTextLayout layout(text, font.font);
    // Uses the same layout as drawWrappedText(), so at an equal width the height measured is the
    // height drawn.
    return layOut(layout, font, width);
}

void drawWrappedText(QPainter& painter, const TextStyle& style, const QRectF& box, const QString& text) {
    const auto& font = fontFor(style).scaled;
    QTextLayout layout(text, font.font);
    // Only the box's width and top-left corner count: lines past its bottom are still drawn, so
    // the caller sizes it with wrappedTextHeight().
    layOut(layout, font, box.width());
    painter.save();
    painter.translate(box.topLeft());
    if (font.scale != 1) painter.scale(1 / font.scale, 1 / font.scale);
    layout.draw(&painter, QPointF(0, 0));
    painter.restore();
}

} // namespace talvermin::qt
