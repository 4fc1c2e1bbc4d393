/*
 * Builds a fixed-width cream sheet that points the user to the phone app. It shows a heading and
 * pitch, a QR code for the store listing on a white tile, a black button that opens the listing
 * and a plain button that drafts an email with the link. A close button floats at the top-trailing
 * corner. The QRCodeImage passed in caches the code image: its generator runs once under
 * std::call_once, and a missing image turns the tile into a faded placeholder symbol. Both link
 * actions go through the Workspace and do nothing when the link fails to parse. resizeEvent keeps
 * the close button pinned because it sits outside the layout.
 */
#include "Parlowen/listenlater/window/views/IOSPromoSheet.h"

#include <qrencode.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/listenlater/window/views/ListenLaterSymbols.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/DefaultActions.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/ThemeScope.h"
#include "platform/values/Url.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

using platform::ui::Color;
using platform::ui::IconRegistry;
using platform::ui::TextStyle;
using platform::ui::toQColor;

namespace {

// The brand colour is passed through readableOn against the sheet's cream background before being
// turned into a QColor.
QColor promoOnCream(const Color& c) { return toQColor(platform::ui::readableOn(c, {brandCream()})); }


// A row of a symbol and a text drawn as one button label.
QPushButton* rowButton(const char* symbol, const QString& text, const QFont& font, const QColor& color, int spacing,
                       const char* name) {
    // The button has no text of its own; a child layout carries the symbol and text, with
    // stretches on both sides to centre them.
    auto* b = new QPushButton;
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(b);
    row->setContentsMargins(0, 10, 0, 10);
    row->setSpacing(spacing);
    row->addStretch();
    // The symbol is as tall as the font's line height, so it matches the text beside it.
    const int size = QFontMetrics(font).height();
    auto* icon = new QLabel;
    icon->setObjectName(QString(name) + "Symbol");
    icon->setPixmap(IconRegistry::shared().templatePixmap(symbol, {size, size}, color));
    auto* title = styledLabel(text, font, color, "title");
    // The button's style sheet would otherwise give its labels the default text colour.
    title->setStyleSheet(QString("color: %1; background: transparent;").arg(color.name(QColor::HexArgb)));
    // Both labels let mouse events through, so a click anywhere on the row reaches the button.
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(icon);
    row->addWidget(title);
    row->addStretch();
    // The button has no text or icon of its own, so the layout's height is set as its minimum to
    // keep the row and its 10 px margins from being squeezed.
    b->setMinimumHeight(row->sizeHint().height());
    // Set explicitly because the visible text lives in a child label, not on the button.
    b->setAccessibleName(text);
    return b;
}

// The white card the code sits on.
class QRTile : public QWidget {
public:
    QRTile(std::optional<QImage> image, const Color& accent) : image_(std::move(image)), accent_(accent) {
        // The object name says whether a real code is shown.
        setObjectName(image_ ? "qrCode" : "qrPlaceholder");
        setFixedSize(140, 140);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRectF r(0, 0, width(), height());
        // Without an image, the tile draws only a faded "qrcode" symbol at ink 30 % opacity, with
        // no white card or border.
        if (!image_) {
            p.drawPixmap(0, 0, IconRegistry::shared().templatePixmap("qrcode", size(), toQColor(brandInk().opacity(0.3)),
                                                                     devicePixelRatioF()));
            return;
        }
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath card;
        card.addRoundedRect(r, 14, 14);
        p.fillPath(card, Qt::white);
        p.setPen(QPen(toQColor(accent_.opacity(0.2)), 1));
        // The 1 px border is inset by half a pixel so the line stays inside the widget; its radius
        // shrinks to match.
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 13.5, 13.5);
        // Scaled without smoothing, so the modules stay sharp.
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        // A 10 px inset on every side draws the code at 120 × 120 inside the 140 tile.
        p.drawImage(r.adjusted(10, 10, -10, -10), *image_);
    }

private:
    std::optional<QImage> image_;
    Color accent_;
};

}  // namespace

const std::optional<QImage>& IOSPromoSheet::QRCodeImage::image(const std::string& listingURL) {
    std::call_once(once_, [this, &listingURL] {
        // This runs at most once per QRCodeImage. Later calls return the first result even for
        // another URL, and without a generator no image is made.
        if (generator_) image_ = generator_(listingURL, kQRTargetWidth);
    });
    return image_;
}

IOSPromoSheet::QRCodeImage& IOSPromoSheet::qrCodeImage() {
    static QRCodeImage shared;
    return shared;
}

std::optional<QImage> IOSPromoSheet::makeQRCode(const std::string& text, int width) {
    // A zero or negative width cannot hold a module, so no image is made.
    if (width <= 0) return std::nullopt;
    // Version 0 lets libqrencode choose the smallest version that fits the data, at
    // error-correction level M.
    QRcode* code = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                     0, QR_ECLEVEL_M);
    // A failed encode, for example when the text is too long, gives no image rather than a blank
    // one.
    if (!code) return std::nullopt;
    const int modules = code->width;
    QImage image(width, width, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        // The same factor on both axes keeps the square code square.
        const double scale = static_cast<double>(width) / modules;
        for (int y = 0; y < modules; ++y)
            for (int x = 0; x < modules; ++x)
                if (code->data[y * modules + x] & 1) p.drawRect(QRectF(x * scale, y * scale, scale, scale));
    }
    // The code is freed only after the drawing loop has read its data.
    QRcode_free(code);
    return image;
}

std::string IOSPromoSheet::emailLinkURL(const std::string& listingURL) {
    using platform::UrlCharacterSet;
    // Subject and body are percent-encoded for a query, so the URL's spaces and separators cannot
    // split the mailto parameters.
    const std::string subject = platform::percentEncode("Parlowen for your phone", UrlCharacterSet::query);
    const std::string body =
        platform::percentEncode("Get Parlowen for your phone: " + listingURL, UrlCharacterSet::query);
    // Nothing comes before the "?", so the draft opens with no recipient filled in.
    return "mailto:?subject=" + subject + "&body=" + body;
}

void IOSPromoSheet::openStoreListing(platform::Workspace& workspace, const std::string& listingURL) {
    // An unparseable listing URL is ignored without feedback.
    if (!platform::Url::parse(listingURL)) return;
    workspace.openURL(listingURL);
}

void IOSPromoSheet::emailLink(platform::Workspace& workspace, const std::string& listingURL) {
    const std::string link = emailLinkURL(listingURL);
    // The whole mailto link is checked, including the encoded listing URL.
    if (!platform::Url::parse(link)) return;
    workspace.openURL(link);
}

IOSPromoSheet::IOSPromoSheet(const ThemePalette& palette, platform::Workspace& workspace, std::string listingURL,
                             std::function<void()> dismiss, QRCodeImage& qrCode, QWidget* parent)
    : QWidget(parent), dismiss_(std::move(dismiss)) {
    setObjectName("iosPromoSheet");
    // Runs before any of the symbol pixmaps below are requested.
    ensureListenLaterSymbols();
    setFixedWidth(kWidth);
    setThemePalette(this, palette);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 22);
    column->setSpacing(14);
    column->setAlignment(Qt::AlignHCenter);

    auto* heading = new QVBoxLayout;
    heading->setSpacing(4);
    heading->setContentsMargins(0, 4, 0, 0);
    auto* title = styledLabel("Listen on the go", platform::ui::systemFont(TextStyle::title2, QFont::DemiBold),
                        promoOnCream(brandInk()), "heading");
    title->setAlignment(Qt::AlignHCenter);
    heading->addWidget(title);
    // Neutral words: the build names the listing, not the phone it is for.
    auto* pitch = styledLabel(
        "Take your queue with you. Parlowen for your phone plays your queued items on headphones, with lock-screen "
        "controls.",
        platform::ui::systemFont(TextStyle::callout), promoOnCream(brandInk().opacity(0.7)), "pitch");
    pitch->setAlignment(Qt::AlignHCenter);
    pitch->setWordWrap(true);
    pitch->setFixedWidth(300);
    pitch->setMinimumHeight(pitch->heightForWidth(300));  // every line shows
    heading->addWidget(pitch, 0, Qt::AlignHCenter);
    column->addLayout(heading);

    const auto& image = qrCode.image(listingURL);
    // Records whether the real code was shown or only the placeholder.
    showsQRCode_ = image.has_value();
    column->addWidget(new QRTile(image, palette.accent), 0, Qt::AlignHCenter);
    auto* scan = styledLabel("Scan with your phone's camera", platform::ui::systemFont(TextStyle::caption),
                       promoOnCream(brandInk().opacity(0.55)), "scanHint");
    column->addWidget(scan, 0, Qt::AlignHCenter);

    auto* divider = accentDivider(palette.accent);
    auto* dividerRow = new QHBoxLayout;
    dividerRow->setContentsMargins(40, 0, 40, 0);
    dividerRow->addWidget(divider);
    column->addLayout(dividerRow);

    auto* buttons = new QWidget;
    buttons->setObjectName("buttons");
    buttons->setMaximumWidth(280);
    auto* buttonColumn = new QVBoxLayout(buttons);
    buttonColumn->setContentsMargins(0, 0, 0, 0);
    buttonColumn->setSpacing(8);
    auto* store = rowButton("arrow.up.right.square", "Open the store listing",
                            platform::ui::systemFont(TextStyle::body, QFont::DemiBold), Qt::white, 8, "storeButton");
    store->setStyleSheet("QPushButton { background: black; border: none; border-radius: 8px; }");
    store->setToolTip("Open the phone app's store listing");
    // The workspace is captured by reference, so it must outlive this sheet; the listing URL is
    // copied into each lambda.
    connect(store, &QPushButton::clicked, this, [&workspace, listingURL] { openStoreListing(workspace, listingURL); });
    auto* mail = rowButton("envelope", "Email me the link", platform::ui::systemFont(TextStyle::callout),
                           promoOnCream(brandInk().opacity(0.75)), 6, "emailButton");
    mail->setStyleSheet("QPushButton { background: transparent; border: none; }");
    mail->setToolTip("Open your mail client with a pre-drafted message to yourself");
    connect(mail, &QPushButton::clicked, this, [&workspace, listingURL] { emailLink(workspace, listingURL); });
    buttonColumn->addWidget(store);
    buttonColumn->addWidget(mail);
    column->addWidget(buttons);
    // The width is set after the widget joins the column, so its 280 width is both its minimum and
    // its maximum.
    buttons->setMinimumWidth(280);

    // Over the content, at the top-trailing corner.
    auto* close = new QToolButton(this);
    close->setObjectName("closeButton");
    close->setAutoRaise(true);
    close->setStyleSheet("QToolButton { border: none; background: transparent; }");
    close->setToolTip("Close");
    close->setAccessibleName("Close");
    const int side = QFontMetrics(platform::ui::systemFont(TextStyle::title3)).height();
    {
        const qreal dpr = devicePixelRatioF();
        // The pixmap is sized in device pixels and tagged with the ratio, so the icon stays sharp
        // on high-density screens.
        QPixmap icon(side * dpr, side * dpr);
        icon.setDevicePixelRatio(dpr);
        icon.fill(Qt::transparent);
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // A white disc inset by 2 px sits under the faded symbol, so its translucent fill shows
        // over white rather than the cream sheet.
        p.drawEllipse(QRectF(2, 2, side - 4, side - 4));
        p.drawPixmap(0, 0, IconRegistry::shared().templatePixmap("xmark.circle.fill", {side, side},
                                                                  toQColor(brandInk().opacity(0.35)), dpr));
        p.end();
        close->setIcon(QIcon(icon));
    }
    close->setIconSize({side, side});
    close->setFixedSize(side, side);
    close->setCursor(Qt::PointingHandCursor);
    platform::ui::setCancelAction(close);
    connect(close, &QToolButton::clicked, this, [this] {
        // An empty dismiss callback makes the button do nothing.
        if (dismiss_) dismiss_();
    });
    close_ = close;
    // Raised because the button is not part of the layout and must stay above the widgets the
    // layout places.
    close_->raise();
}

// Fills the whole sheet with cream, the background that promoOnCream tunes the text colours for.
void IOSPromoSheet::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), toQColor(brandCream())); }

void IOSPromoSheet::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Re-placed on each resize, 12 px from the right edge and 10 px from the top, because no
    // layout moves it.
    close_->move(width() - 12 - close_->width(), 10);
    close_->raise();
}

}  // namespace parlowen
