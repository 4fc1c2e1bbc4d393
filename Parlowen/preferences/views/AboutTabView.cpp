/*
 * Builds the About page once, in the constructor. The page is a single vertical layout: a header
 * with the mascot portrait, the name and the tagline, then the selectable version text, three link
 * buttons and the uninstall block. Each button's click is forwarded to the owned model, and the
 * view keeps no other state. The version and the uninstall description are read from the model
 * once, at construction, and nothing here updates them afterwards.
 */
#include "Parlowen/preferences/views/AboutTabView.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/look/BrandFonts.h"
#include "Parlowen/services/look/MascotArtwork.h"
#include "Parlowen/services/look/QuonKind.h"
#include "Parlowen/preferences/views/ViewHelpers.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/Palette.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;
using prefviews::link;
using prefviews::q;
using prefviews::readableAmber;
using prefviews::secondary;

namespace {

// Makes a word-wrapping themed label and gives it an object name, so tests and styling can find it
// by name. The ink defaults to secondary; the header's name label passes readableAmber instead.
// The label is created without a parent and is reparented when the caller adds it to a layout.
ThemedLabel* label(std::string_view text, const char* name, const QFont& font, ThemedLabel::Ink ink = secondary) {
    auto* l = new ThemedLabel(q(text), std::move(ink));
    l->setObjectName(name);
    l->setFont(font);
    l->setWordWrap(true);
    return l;
}

// The brand caption font at medium weight, used for the three block captions (version, learn more,
// uninstall).
QFont captionMedium() {
    QFont f = brandCaption();
    f.setWeight(QFont::Medium);
    return f;
}

// Wraps a widget in a margin-free row whose trailing stretch keeps the widget at its natural width
// on the left, instead of spanning the whole column.
QWidget* leading(QWidget* w) {
    auto* row = new QWidget;
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(w);
    box->addStretch(1);
    return row;
}

}  // namespace

AboutTabView::AboutTabView(std::unique_ptr<AboutTabModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("about");
    auto* box = new QVBoxLayout(this);
    // 24 px around the page and 24 px between the header, version, links and uninstall blocks.
    box->setContentsMargins(24, 24, 24, 24);
    box->setSpacing(24);

    // Header: portrait, name and tagline.
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    auto* portrait = new QLabel;
    portrait->setObjectName("portrait");
    portrait->setFixedSize(128, 128);
    // Runs before mascotPixmap, which draws the portrait from the mascot artwork.
    ensureMascotArtwork();
    // Requested at the widget's device pixel ratio, as read at construction, so the 128×128
    // logical portrait is drawn at the physical pixel size.
    portrait->setPixmap(mascotPixmap(QuonKind::portraitDirect, {128, 128}, devicePixelRatioF()));
    auto* shadow = new QGraphicsDropShadowEffect(portrait);
    QColor ink = toQColor(brandInk());
    // The shadow is the brand ink colour at 15% opacity, blurred over 24 px and dropped 6 px below
    // the portrait.
    ink.setAlphaF(0.15);
    shadow->setColor(ink);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 6);
    portrait->setGraphicsEffect(shadow);
    header->addWidget(portrait, 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    // The stretches above and below the name and tagline centre them vertically against the 128 px
    // portrait.
    names->addStretch(1);
    names->addWidget(label(AboutText::name, "name", systemFont(30, QFont::DemiBold, FontDesign::rounded), readableAmber));
    names->addWidget(label(AboutText::tagline, "tagline", brandBody()));
    names->addStretch(1);
    // Stretch factor 1 gives the text column all the width the portrait does not use.
    header->addLayout(names, 1);
    box->addLayout(header);

    // Version.
    auto* version = new QVBoxLayout;
    version->setSpacing(4);
    version->addWidget(label(AboutText::version, "versionCaption", captionMedium()));
    auto* versionText = new QLabel(q(model_->version()));
    versionText->setObjectName("version");
    versionText->setFont(brandBody());
    // Selectable by mouse and keyboard so the version can be copied. It is a plain QLabel rather
    // than a themed one.
    versionText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    version->addWidget(versionText);
    box->addLayout(version);

    // Links.
    auto* links = new QVBoxLayout;
    links->setSpacing(4);
    links->addWidget(label(AboutText::learnMore, "learnMore", captionMedium()));
    auto* web = link(AboutText::website, "safari", "website");
    // The lambdas use model_, which the view owns. Passing this as the context ends the
    // connections when the view goes away.
    connect(web, &QPushButton::clicked, this, [this] { model_->openWebsite(); });
    auto* policy = link(AboutText::privacyPolicy, "hand.raised", "privacyPolicy");
    connect(policy, &QPushButton::clicked, this, [this] { model_->openPrivacyPolicy(); });
    auto* mail = link(AboutText::getInTouch, "envelope", "getInTouch");
    connect(mail, &QPushButton::clicked, this, [this] { model_->getInTouch(); });
    // Each link is wrapped in leading() so it keeps its natural width.
    for (auto* b : {web, policy, mail}) links->addWidget(leading(b));
    box->addLayout(links);

    // Uninstall.
    auto* uninstall = new QVBoxLayout;
    uninstall->setSpacing(6);
    uninstall->addWidget(label(AboutText::uninstall, "uninstallCaption", captionMedium()));
    uninstall->addWidget(label(model_->uninstallDescription(), "uninstallDescription", brandCaption()));
    auto* button = new PushButton(q(AboutText::uninstallButton), ButtonStyle::bordered);
    button->setObjectName("uninstall");
    // Marks the button as destructive for the platform button styling. The click still only calls
    // uninstallPressed on the model.
    button->setDestructive(true);
    button->setIcon(IconRegistry::shared().icon("trash", {14, 14}));
    connect(button, &QPushButton::clicked, this, [this] { model_->uninstallPressed(); });
    uninstall->addWidget(leading(button));
    box->addLayout(uninstall);
    // The final stretch pushes every block to the top when the page is taller than its content.
    box->addStretch(1);
}

// The owned model is destroyed together with the view.
AboutTabView::~AboutTabView() = default;

}  // namespace parlowen
