#pragma once

// A one-line label that, when its text does not fit, first shrinks its font
// step by step down to a floor (a fraction of the set size) and only then
// cuts the text with an ellipsis.

#include <QLabel>

namespace platform::ui {

// The font scale, from 1 down to `floor`, at which text `naturalWidth` wide
// at full size fits `available`; `floor` when even that does not fit (the
// text is then cut). Qt-free arithmetic for the label below.
double shrinkScale(double naturalWidth, double available, double floor);

class ShrinkingLabel : public QLabel {
public:
    static constexpr double kDefaultFloor = 0.85;

    explicit ShrinkingLabel(const QString& text = {}, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return full_; }
    // The font at full size; the label draws with it scaled.
    void setBaseFont(const QFont& font);
    QFont baseFont() const { return base_; }
    void setMinimumScale(double floor);
    double minimumScale() const { return floor_; }
    // The scale the text is drawn at now.
    double currentScale() const { return scale_; }
    bool isElided() const { return text() != full_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refit();
    QString full_;
    QFont base_;
    double floor_ = kDefaultFloor;
    double scale_ = 1;
};

}  // namespace platform::ui
