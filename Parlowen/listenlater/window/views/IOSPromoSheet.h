#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <QImage>
#include <QWidget>

#include "Parlowen/services/look/ThemePalette.h"

namespace platform {
class Workspace;
}

namespace parlowen {

// The sheet that offers the phone companion a build's distributor lists
// (BundleInfo::companionListingURL; a build without one offers nothing): a
// QR code of its store listing, a button that opens the listing here and
// one that drafts a mail to the user with the link. 360 wide; the close
// button (Escape) dismisses it, the other buttons leave it open. The
// presenter wraps it in a sheet.
class IOSPromoSheet : public QWidget {
public:
    static constexpr int kWidth = 360;
    static constexpr int kQRTargetWidth = 480;

    // The QR image of the listing, made at most once by its generator
    // (thread-safe) and then shared; none when generation failed, which is
    // not retried.
    class QRCodeImage {
    public:
        using Generator = std::function<std::optional<QImage>(const std::string& text, int width)>;
        explicit QRCodeImage(Generator generator = makeQRCode) : generator_(std::move(generator)) {}
        // The image of `listingURL` (the one address a process offers).
        const std::optional<QImage>& image(const std::string& listingURL);

    private:
        Generator generator_;
        std::once_flag once_;
        std::optional<QImage> image_;
    };
    // The process's image.
    static QRCodeImage& qrCodeImage();

    // The code of `text` (UTF-8 bytes, correction level M) in black on white,
    // scaled to `width` pixels square with sharp modules; none on failure.
    static std::optional<QImage> makeQRCode(const std::string& text, int width);
    // "mailto:?subject=…&body=…" with subject and body encoded for a URL query.
    static std::string emailLinkURL(const std::string& listingURL);
    // Ask the workspace to open the listing, or a new mail to the user; a
    // link that does not parse does nothing.
    static void openStoreListing(platform::Workspace& workspace, const std::string& listingURL);
    static void emailLink(platform::Workspace& workspace, const std::string& listingURL);

    IOSPromoSheet(const ThemePalette& palette, platform::Workspace& workspace, std::string listingURL,
                  std::function<void()> dismiss, QRCodeImage& qrCode = qrCodeImage(), QWidget* parent = nullptr);

    bool showsQRCode() const { return showsQRCode_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::function<void()> dismiss_;
    QWidget* close_ = nullptr;
    bool showsQRCode_ = false;
};

}  // namespace parlowen
