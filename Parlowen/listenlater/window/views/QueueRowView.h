#pragma once

#include <functional>

#include <QImage>
#include <QWidget>

#include "Parlowen/listenlater/window/QueueRowRules.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace parlowen {

class QueueRowArtwork;
class QueueRowProgressBar;

// The card of one Listen Later item: artwork with its state badge, title,
// source and status, the render progress bar and the item's buttons. It
// holds no state of its own: the window hands it a new `QueueRowState`
// whenever something it shows changes, and it redraws only then.
class QueueRowView : public QWidget {
public:
    struct Hooks {
        std::function<void()> onPlayPause;
        std::function<void()> onPlayPausePodcast;
        std::function<void()> onMakePodcast;
        std::function<void()> onOpenPlayer;
        std::function<void()> onShare;
        std::function<void()> onOpenInBrowser;
        std::function<void()> onDelete;
    };

    QueueRowView(platform::Executor& main, QueueRowState state, const ThemePalette& palette, Hooks hooks,
                 QWidget* parent = nullptr);
    ~QueueRowView() override;

    // Redraws when the state differs from the one shown.
    void setState(QueueRowState state);
    const QueueRowState& state() const { return state_; }
    void setPalette(const ThemePalette& palette);

    // The progress bar's filled width once its animation ends.
    double progressTargetWidth() const;
    bool showsHeroImage() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void build();
    void refresh();
    void rebuildButtons();
    void loadHeroImage();

    platform::Executor& main_;
    QueueRowState state_;
    ThemePalette palette_;
    Hooks hooks_;
    std::optional<queue_row::Buttons> shownButtons_;

    QueueRowArtwork* artwork_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* source_ = nullptr;
    QLabel* sourceDot_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* errorDot_ = nullptr;
    QLabel* error_ = nullptr;
    QHBoxLayout* buttonRow_ = nullptr;
    QueueRowProgressBar* progress_ = nullptr;
    platform::Lifetime lifetime_;
};

}  // namespace parlowen
