#pragma once

// The speed test's ring gauge: one ring per moving-average window while a phase is measured, collapsing
// into a result ring at the phase's end, and both results with their numbers at the end of a run. In the
// mini console (console type 1) it is also the start button. All of its state lives on the GUI thread.
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <vector>

#include "diagnostics/engine/TWKSpeedSamples.hpp"

class QPainter;

// A gauge number as text: value cut towards zero (integerCut) or rounded, "0" above 15000, below 0 or
// not finite.
QString TWKSpeedViewNumberText(double value, bool integerCut);

class TWKSpeedView : public QWidget {
    Q_OBJECT
public:
    explicit TWKSpeedView(QWidget* parent = nullptr);
    ~TWKSpeedView() override;

    // Samples.
    void feedValue(uint64_t bytes, double time);
    void clearBuffers();
    const TWKSpeedSamples& samples() const { return samples_; }
    float movingAverageSince(double start) const { return samples_.movingAverageSince(start, frameTime_); }

    // Stages: 0 still, 1 loading, 2 download measuring, 3 download collapse, 4 upload measuring,
    // 5 upload collapse, 6 results fading in, 7 results.
    int32_t stage() const { return stage_; }
    void setStage(int32_t stage);
    double stageStarted() const { return stageStarted_; }
    // Freezes the rings' shares, empties the samples, next stage.
    virtual void finalizeStage();
    virtual void finishDownloadAndStartCountingUpload();
    virtual void finishUpload();
    virtual void finishAll();

    float maxValuePerSecond() const { return maxValuePerSecond_; }
    void setMaxValuePerSecond(float value);
    double BGOpacity() const { return bgOpacity_; }
    void setBGOpacity(double value);
    bool rollover() const { return rollover_; }
    void setRollover(bool on);
    int32_t consoleType() const { return consoleType_; }
    void setConsoleType(int32_t type);
    const std::vector<double>& ringAverageLengths() const { return ringAverageLengths_; }
    void setRingAverageLengths(std::vector<double> lengths) { ringAverageLengths_ = std::move(lengths); }
    const std::vector<double>& staticValues() const { return staticValues_; }
    void setStaticValues(std::vector<double> values) { staticValues_ = std::move(values); }
    float downloadFract() const { return downloadFract_; }
    void setDownloadFract(float value) { downloadFract_ = value; }
    float uploadFract() const { return uploadFract_; }
    void setUploadFract(float value) { uploadFract_ = value; }
    double frameTime() const { return frameTime_; }

    // NO in the mini console, whose gauge is a button.
    bool mouseDownCanMoveWindow() const { return consoleType_ != 1; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void drawStatic(QPainter& painter);
    void drawDynamic(QPainter& painter);
    void drawTransition(QPainter& painter);
    void drawTransitionWithFract(QPainter& painter, double fract);
    void drawBezel(QPainter& painter, double lifecycle);
    void drawArc(QPainter& painter, double radius, double share, const QColor& color, double width);
    void drawCentredText(QPainter& painter, const QRectF& box, const QString& text, const QFont& font,
                         const QColor& color);
    void drawChevron(QPainter& painter, bool up, double low, double high, const QColor& color);
    double per() const;
    bool insideDisc(QPointF point) const;
    void endTracking();

    TWKSpeedSamples samples_;
    float maxValuePerSecond_ = 0;
    double bgOpacity_ = 0;
    int32_t stage_ = 0;
    bool rollover_ = false;
    bool tracking_ = false;
    double frameTime_ = 0;
    float loadingAlpha_ = 0;
    int32_t consoleType_ = 0;
    float downloadFract_ = 0;
    float uploadFract_ = 0;
    std::vector<double> ringAverageLengths_;
    std::vector<double> staticValues_;
    double stageStarted_ = 0;
};
