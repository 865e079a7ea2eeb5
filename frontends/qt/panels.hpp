#pragma once
// The window's small general widgets: two-coloured text, plain panels and pill badges, the
// window controls, the background that drags its window, and the icon card (the window's and the
// alert's).

#include <QAbstractButton>
#include <QIcon>
#include <QWidget>
#include <vector>

#include "look.hpp"
#include "typography.hpp"
#include "views.hpp"

namespace talvermin::qt {

// A run of styled text for the two-coloured labels.
struct Run {
    QString text;
    TextStyle style;
    QColor colour;
};

class RunsLabel : public QWidget {
public:
    RunsLabel(QWidget* parent, std::vector<Run> runs);
    double fittedWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<Run> runs_;
};

// A plain rounded, filled, bordered rectangle (the cards, the divider, a badge's body).
class Panel : public QWidget {
public:
    Panel(QWidget* parent, double radius, QColor fill, double borderWidth = 0, QColor border = {});

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    QColor fill_;
    double borderWidth_;
    QColor border_;
};

// A rounded badge sized to its text (at least 40 points wide, 21 high).
QWidget* makePillBadge(QWidget* parent, const QString& text, const QColor& fill, const QColor& stroke,
                       const QColor& textColour);

// Close and minimise, drawn at the window's top-left over the content.
class WindowControlButton : public QAbstractButton {
public:
    enum class Kind { close, minimise };
    WindowControlButton(QWidget* parent, Kind kind, WindowLook look);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind kind_;
    WindowLook look_;
};

// The background that moves its window when dragged.
class DraggableCanvas : public RororizoCanvasView {
public:
    using RororizoCanvasView::RororizoCanvasView;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The installer's icon on its rounded card, and when critical a danger badge that pokes out at
// the card's bottom right: the widget is as large as the card and that overhang.
class IconCard : public QWidget {
public:
    struct Shape {
        double side, radius, iconInset;
    };
    IconCard(QWidget* parent, WindowLook look, Shape shape, QIcon icon, bool critical = false);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const WindowLook look_;
    const Shape shape_;
    const QIcon icon_;
    const bool critical_;
};

} // namespace talvermin::qt
