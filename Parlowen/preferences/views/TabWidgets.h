#pragma once

// Small pieces the General, Dictation, Per-App and Tips tabs share: a
// secondary caption, a title-over-caption label stack and a selectable card.

#include <functional>
#include <string>
#include <string_view>

#include <QAbstractButton>
#include <QLabel>

#include "Parlowen/preferences/views/ViewHelpers.h"

class QVBoxLayout;

namespace parlowen::tabviews {

using prefviews::q;
// Draws the symbols no icon-theme icon fits ("hare.fill", "text.quote").
void ensureTabSymbols();
// A wrapping label in `style`'s font and the secondary colour.
QLabel* caption(std::string_view text, bool small = true);
// A title over a wrapping secondary caption, spacing 2.
QWidget* titleOverCaption(std::string_view title, std::string_view caption, const char* name = "label");

// A drawn button with a rounded outline: filled and stroked in the accent
// while selected, else on the control background with a separator line.
// Answers Space and Return.
class SelectableCard : public QAbstractButton {
public:
    SelectableCard(QWidget* content, bool selected, QWidget* parent = nullptr);
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool selected_;
};

}  // namespace parlowen::tabviews
