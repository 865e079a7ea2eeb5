#pragma once
// The custom-drawn views of the installer window. Each is created with the look it keeps for
// its life (`isEdge`) and paints itself completely.

#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "talvermin/pipeline/install_stage.hpp"

namespace talvermin::qt {

// The window's background: gradient, grid, glow, top hairline and corner brackets.
class RororizoCanvasView : public QWidget {
public:
    RororizoCanvasView(QWidget* parent, bool isEdge);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const bool isEdge_;
};

// Indeterminate (sweeping), determinate or failed.
class RororizoProgressBar : public QWidget {
public:
    RororizoProgressBar(QWidget* parent, bool isEdge);

    void setIndeterminate(bool on);
    void setProgress(double fraction);
    void setFailed();

    double progress() const { return progress_; }
    bool isIndeterminate() const { return isIndeterminate_; }
    bool isFailed() const { return isFailed_; }
    double phase() const { return phase_; }
    bool isAnimating() const { return animTimer_ != nullptr; }
    // One step of the sweep, as the 60 Hz timer makes it.
    void tick();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void startAnimation();
    void stopAnimation();

    const bool isEdge_;
    double progress_ = 0;
    bool isIndeterminate_ = true;
    bool isFailed_ = false;
    double phase_ = 0;
    QTimer* animTimer_ = nullptr; // a child: it goes with the bar
};

// The four stages as nodes with titles and connectors.
class PipelineStepView : public QWidget {
public:
    PipelineStepView(QWidget* parent, bool isEdge);

    void setStage(InstallStage stage, bool failed = false);
    InstallStage currentStage() const { return currentStage_; }
    bool failed() const { return failed_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const bool isEdge_;
    InstallStage currentStage_ = InstallStage::check;
    bool failed_ = false;
};

// Primary (accent) or secondary (neutral) push button with hover and disabled looks.
class RororizoButton : public QPushButton {
public:
    RororizoButton(QWidget* parent, const QString& title, bool primary, bool isEdge);

    bool hovered() const { return hovered_; }

    struct Look {
        QColor background, border, title;
        double borderWidth;
    };
    Look look() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool keyboardFocus_ = false; // a focus ring only for focus that came from the keyboard
    const bool primary_;
    const bool isEdge_;
    bool hovered_ = false;
};

// One line of text, drawn by us: colour, font, alignment and middle truncation.
class TextLabel : public QWidget {
public:
    TextLabel(QWidget* parent, QFont font, QColor colour, Qt::Alignment alignment = Qt::AlignLeft,
              bool elideMiddle = false);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    void setColour(const QColor& colour);
    const QColor& colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    QColor colour_;
    Qt::Alignment alignment_;
    bool elide_;
};

} // namespace talvermin::qt
