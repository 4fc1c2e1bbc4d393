#pragma once

// The card on which the user picks the read-aloud engine: the engine's
// symbol, name and badge (with the size of the engine's download, when its
// host gives one), and on the selected card a check mark and a "Preview"
// button. Stateless: its host makes new cards when the selection
// changes. A click anywhere inside the rounded outline, padding included,
// selects; Space and Return do the same when the card has focus. Seen by
// assistive technology as one element ("<name>, <badge>").
//
// Children: "symbol", "check", "name", "badge", "preview".

#include <functional>
#include <optional>
#include <string>

#include <QAbstractButton>

#include "Parlowen/model/ReadAloudEngineKind.h"

class QLabel;

namespace platform::ui {
class PushButton;
class ShrinkingLabel;
class SymbolLabel;
}  // namespace platform::ui

namespace parlowen {

class EngineCard : public QAbstractButton {
public:
    static constexpr int kWidth = 148;
    static constexpr int kHeight = 112;
    static constexpr double kCornerRadius = 10;

    EngineCard(ReadAloudEngineKind kind, bool isSelected, std::function<void()> onSelect,
               std::function<void()> onPreview, std::optional<std::string> downloadSize = std::nullopt,
               QWidget* parent = nullptr);

    ReadAloudEngineKind kind() const { return kind_; }
    bool isSelected() const { return selected_; }
    // The border as drawn now: its colour and width.
    QColor borderColor() const;
    double borderWidth() const { return selected_ ? 2 : 1; }

    platform::ui::ShrinkingLabel* nameLabel() const { return name_; }
    platform::ui::PushButton* previewButton() const { return preview_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    // The rounded outline, padding included, is the hit area.
    bool hitButton(const QPoint& pos) const override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The play symbol in the button's text colour, which follows the theme.
    void tintPreview();

    ReadAloudEngineKind kind_;
    bool selected_;
    std::function<void()> onPreview_;
    platform::ui::ShrinkingLabel* name_;
    platform::ui::PushButton* preview_ = nullptr;
};

}  // namespace parlowen
