/*
 * Maps text styles to sizes and builds system fonts from them. systemFont starts from the
 * desktop's general font, then changes the family or style hint for the requested design. It sets
 * the size in pixels, so one point equals one pixel, and sets the weight. The style overload picks
 * a default weight before delegating. styledLabel sets a label's text colour through its palette.
 */
#include "platform/ui/Fonts.h"

#include <QColor>
#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QStringList>

namespace platform::ui {

double pointSize(TextStyle style) {
    switch (style) {
        case TextStyle::largeTitle: return 26;
        case TextStyle::title: return 22;
        case TextStyle::title2: return 17;
        case TextStyle::title3: return 15;
        case TextStyle::headline: return 13;
        case TextStyle::body: return 13;
        case TextStyle::callout: return 12;
        case TextStyle::subheadline: return 11;
        case TextStyle::footnote: return 10;
        case TextStyle::caption: return 10;
        case TextStyle::caption2: return 10;
    }
    // Handles values outside the enum and matches body.
    return 13;
}

QFont systemFont(double size, QFont::Weight weight, FontDesign design) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    switch (design) {
        case FontDesign::standard: break;
        case FontDesign::rounded:
            // No rounded system face here: keep the family, hint a sans face.
            font.setStyleHint(QFont::SansSerif);
            break;
        case FontDesign::serif:
            font.setFamilies(QStringList{QStringLiteral("serif")});
            font.setStyleHint(QFont::Serif);
            break;
        // Monospaced swaps the whole font for the system fixed font; size and weight are still
        // applied below.
        case FontDesign::monospaced: font = QFontDatabase::systemFont(QFontDatabase::FixedFont); break;
    }
    // Adding 0.5 and truncating rounds to the nearest pixel (12.5 becomes 13). Anything under 0.5,
    // such as 0.2, is raised to 1, because a pixel size must be positive.
    font.setPixelSize(std::max(1, static_cast<int>(size + 0.5)));
    font.setWeight(weight);
    return font;
}

QFont systemFont(TextStyle style, std::optional<QFont::Weight> weight, FontDesign design) {
    // Headline and body are both 13, so only the default DemiBold weight sets a headline apart.
    const QFont::Weight w = weight.value_or(style == TextStyle::headline ? QFont::DemiBold : QFont::Normal);
    return systemFont(pointSize(style), w, design);
}

QLabel* styledLabel(const QString& text, const QFont& font, const QColor& color, const char* name) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setFont(font);
    // The colour is set through the palette's WindowText, the role the label draws its text in,
    // not through a style sheet.
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
    return label;
}

}  // namespace platform::ui
