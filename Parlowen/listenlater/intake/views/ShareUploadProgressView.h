#pragma once

// What shows while a share link is generated: a busy indicator, "Generating
// share link…" and a caption naming the share-link service's host, on a
// small floating panel titled "Sharing…" that never takes the focus.

#include <memory>
#include <string>

#include <QWidget>

#include "Parlowen/listenlater/intake/ShareProgressPanel.h"

class QLabel;
class QProgressBar;

namespace platform::ui {
class FloatingPanel;
}

namespace parlowen {

// Children: "shareProgressIndicator", "shareProgressTitle", "shareProgressCaption".
// Read as one element: "Generating share link. Uploading your audio to <host>.".
class ShareUploadProgressView : public QWidget {
public:
    static constexpr const char* kTitle = "Generating share link…";
    explicit ShareUploadProgressView(const std::string& host, QWidget* parent = nullptr);

    static std::string caption(const std::string& host);
    static std::string accessibilityLabel(const std::string& host);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The progress panel: 300 × 120, centred on the screen, floating.
class ShareProgressPanelWindow final : public ShareProgressPanel {
public:
    static constexpr int kWidth = 300;
    static constexpr int kHeight = 120;
    static constexpr const char* kWindowTitle = "Sharing…";

    explicit ShareProgressPanelWindow(const std::string& host);
    ~ShareProgressPanelWindow() override;

    void show() override;
    void close() override;

    platform::ui::FloatingPanel& panel() const { return *panel_; }

private:
    std::unique_ptr<platform::ui::FloatingPanel> panel_;
};

}  // namespace parlowen
