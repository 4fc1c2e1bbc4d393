#pragma once

// The engagement chip: a small capsule for a dark floating panel that
// announces a passed word milestone or a waiting weekly report and opens the
// report when clicked. White texts on a capsule tinted with `accent` (fill
// at 0.2, a one-point outline at 0.45), so it belongs on dark surfaces.
// Stateless: its host makes a new one when the chip changes.
//
// Children: "title", "dot", "action", "chevron".

#include <functional>

#include <QColor>
#include <QAbstractButton>

#include "Parlowen/brand/EngagementChip.h"

class QLabel;

namespace parlowen {

class EngagementChipView : public QAbstractButton {
public:
    static constexpr const char* kToolTip = "Open your week with Quon";

    EngagementChipView(EngagementChip chip, QColor accent, std::function<void()> onTap, QWidget* parent = nullptr);

    const EngagementChip& chip() const { return chip_; }
    QColor accent() const { return accent_; }
    QColor fillColor() const;
    QColor outlineColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    EngagementChip chip_;
    QColor accent_;
};

}  // namespace parlowen
