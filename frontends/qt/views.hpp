#pragma once
// The custom-drawn views of the installer window. Each is created with the look it keeps for
// its life (its WindowLook) and paints itself completely.

#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>

#include "look.hpp"
#include "talvermin/pipeline/install_stage.hpp"
#include "typography.hpp"

namespace talvermin::qt {

// The window's background: gradient, grid, glow, top hairline and corner brackets.
class RororizoCanvasView : public QWidget {
public:
    RororizoCanvasView(QWidget* parent, WindowLook look);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const WindowLook look_;
};

// Indeterminate (sweeping), determinate or failed. The sweep moves 60 steps a second of the
// clock, however late or often its timer fires.
class RororizoProgressBar : public QWidget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr double stepsPerSecond = 60;

    RororizoProgressBar(QWidget* parent, WindowLook look);

    void setIndeterminate(bool on);
    void setProgress(double fraction);
    void setFailed();

    double progress() const { return progress_; }
    bool isIndeterminate() const { return isIndeterminate_; }
    bool isFailed() const { return isFailed_; }
    double phase() const { return phase_; }
    bool isAnimating() const { return animTimer_ != nullptr; }
    // The clock the sweep follows (tests give their own); a running sweep starts again from now.
    void setClock(Clock clock);
    // Takes the sweep's steps that are due by the clock, as the timer does.
    void tick();
    // One step of the sweep.
    void step();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void startAnimation();
    void stopAnimation();

    const WindowLook look_;
    double progress_ = 0;
    bool isIndeterminate_ = true;
    bool isFailed_ = false;
    double phase_ = 0;
    QTimer* animTimer_ = nullptr; // a child: it goes with the bar
    Clock clock_ = [] { return std::chrono::steady_clock::now(); };
    std::chrono::steady_clock::time_point sweepStart_{};
    long long stepsTaken_ = 0; // since sweepStart_
};

// The four stages as nodes with titles and connectors.
class PipelineStepView : public QWidget {
public:
    PipelineStepView(QWidget* parent, WindowLook look);

    void setStage(InstallStage stage, bool failed = false);
    InstallStage currentStage() const { return currentStage_; }
    bool failed() const { return failed_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const WindowLook look_;
    InstallStage currentStage_ = InstallStage::check;
    bool failed_ = false;
};

// What a button is for: the one action a moment asks for (accent), or any other (neutral).
enum class ButtonRole { primary, secondary };

// A push button in its role's colours with hover and disabled looks, and a focus ring whenever
// it has the keyboard focus.
class RororizoButton : public QPushButton {
public:
    RororizoButton(QWidget* parent, const QString& title, ButtonRole role, WindowLook look);

    bool hovered() const { return hovered_; }
    // The title as shown: an ampersand is a letter, never a mnemonic marker.
    void setTitle(const QString& title);
    QString title() const;
    static constexpr TextStyle titleStyle{FontKind::system, 12, QFont::DemiBold};

    // A focused button that is hidden hands the focus back to its window, not to the next
    // control (which may be one that cancels or closes).
    void setVisible(bool visible) override;

    struct Look {
        QColor background, border, title;
        double borderWidth;
    };
    Look look() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    const ButtonRole role_;
    const WindowLook look_;
    bool hovered_ = false;
};

// The ring a control draws inside `bounds` while it has the keyboard focus.
void drawFocusRing(QPainter& painter, const QRectF& bounds, double radius, WindowLook look, double inset = 2.25);

// Tooltips in the window's colours and face (for the whole application; main thread).
void useWindowLookForToolTips();

// A tooltip that shows `text` as it is, never as markup.
QString plainToolTip(const QString& text);

// One line of text, drawn by us: colour, style, alignment and middle truncation. A truncated
// text is whole in the tooltip; the accessible description is always the whole text.
class TextLabel : public QWidget {
public:
    TextLabel(QWidget* parent, TextStyle style, QColor colour, Qt::Alignment alignment = Qt::AlignLeft,
              bool elideMiddle = false);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setColour(const QColor& colour);
    const QColor& colour() const { return colour_; }
    const TextStyle& style() const { return style_; }
    // The text as it is drawn at the present width.
    QString shownText() const;
    // A message: shortened inside its address rather than in the middle of its words.
    void setShortenedInsideAddress(bool insideAddress);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateToolTip();

    QString text_;
    TextStyle style_;
    QColor colour_;
    Qt::Alignment alignment_;
    bool elide_;
    bool insideAddress_ = false;
};

} // namespace talvermin::qt
