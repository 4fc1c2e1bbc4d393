/*
 * Exercises the widget toolkit under Qt: theme scopes and animated palette transitions, two-way
 * bindings between controls and observable stores, page hosting, button titles, default and cancel
 * keys, name-path finders, the icon registry, image effects, floating panels, contrast rules and
 * screenshot checks. Most tests use the UiTest fixture, whose member turns animations off. The
 * tests named ThemeScopeAnimated, PageHostAnimated and similar use plain TEST so animations stay
 * on and transitions and cross-fades can be observed. The two palettes defined at the top serve as
 * the light and dark theme throughout. Screenshot tests save images under the shared shots
 * directory and fail when listed widgets are missing or text falls below contrast.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "platform/runtime/Observable.h"
#include "platform/testsupport/TempHome.h"
#include "platform/ui/Animations.h"
#include "platform/ui/Bindings.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/DefaultActions.h"
#include "platform/ui/Finders.h"
#include "platform/ui/FloatSlider.h"
#include "platform/ui/FloatingPanel.h"
#include "platform/ui/Forms.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/ImageEffects.h"
#include "platform/ui/MarkdownLabel.h"
#include "platform/ui/MenuPicker.h"
#include "platform/ui/PageHost.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/testing/KeyPress.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/ThemeScope.h"

namespace platform::ui {
namespace {

using testsupport::pressKey;

using testsupport::kShots;

// A positional Palette initialiser whose last field is the darkness flag: false here, true in
// kDark.
const Palette kLight{Color::rgb8(0xF4, 0xF5, 0xF7), Color::rgb8(0x1F, 0x29, 0x37), Color::rgb8(0x1F, 0x29, 0x37, 0.65),
                     Color::rgb8(0x5A, 0x7B, 0x5C), Color::white(),  Color::rgb8(0xE9, 0xEC, 0xEF),
                     Color::rgb8(0x5A, 0x7B, 0x5C, 0.18), false};
const Palette kDark{Color::rgb8(0x1F, 0x1B, 0x2E), Color::rgb8(0xF5, 0xEB, 0xDC), Color::rgb8(0xF5, 0xEB, 0xDC, 0.7),
                    Color::rgb8(0xE8, 0xA0, 0x4C), Color::rgb8(0x1F, 0x1B, 0x2E), Color::rgb8(0x2A, 0x25, 0x41),
                    Color::rgb8(0xE8, 0xA0, 0x4C, 0.4), true};

class UiTest : public ::testing::Test {
protected:
    // Holds animations off for each UiTest's whole lifetime, so palette changes and page switches
    // jump instead of animating.
    AnimationsOff noAnimations;
};

// ---- theme scope -------------------------------------------------------------

TEST_F(UiTest, ThemeScopeReachesNestedContentAndInnerScopesWin) {
    QWidget window;
    auto* outerChild = new QLabel("text", &window);
    auto* inner = new QWidget(&window);
    auto* innerChild = new QWidget(inner);

    // Before any apply, no widget on the chain carries the scope property.
    EXPECT_FALSE(ThemeScope::paletteFor(innerChild)) << "no scope yet";
    ThemeScope::apply(&window, kDark);
    EXPECT_EQ(ThemeScope::paletteFor(innerChild), kDark);
    // The Qt palette check uses lightness thresholds rather than exact colours: under 0.3 for the
    // window and over 0.7 for the label's text.
    EXPECT_LT(window.palette().color(QPalette::Window).lightnessF(), 0.3) << "a dark palette gives a dark window";
    EXPECT_GT(outerChild->palette().color(QPalette::WindowText).lightnessF(), 0.7) << "and light text inside it";

    ThemeScope::apply(inner, kLight);
    EXPECT_EQ(ThemeScope::paletteFor(innerChild), kLight);
    // The inner scope shadows the outer one only for its own subtree; a sibling of the inner
    // widget still resolves to kDark.
    EXPECT_EQ(ThemeScope::paletteFor(outerChild), kDark);

    ThemeScope::clear(inner);
    // Clearing the inner scope lets the outer palette show through again.
    EXPECT_EQ(ThemeScope::paletteFor(innerChild), kDark);
}

TEST_F(UiTest, ThemeScopeFollowsAPaletteStreamUntilTheWindowGoes) {
    Observable<Palette> selected(kLight);
    auto window = std::make_unique<QWidget>();
    // Subscribing delivers the stream's current value at once, which is why kLight is already
    // applied on the next line.
    Subscription follow = ThemeScope::follow(window.get(), selected.stream());
    EXPECT_EQ(ThemeScope::paletteFor(window.get()), kLight);
    selected.set(kDark);
    EXPECT_EQ(ThemeScope::paletteFor(window.get()), kDark);
    EXPECT_EQ(window->palette().color(QPalette::Window), toQColor(kDark.surfaceBackground));
    // Destroying the window nulls the QPointer inside the follow lambda, so the next value is
    // dropped.
    window.reset();
    selected.set(kLight);  // the window is gone: nothing to apply, nothing crashes
}

// Each channel of `mid` lies strictly between those of `a` and `b` where they differ.
void expectBetween(const Color& a, const Color& b, const Color& mid, const char* role) {
    // Alpha is left out, so only the three colour channels are compared.
    const double pairs[][3] = {{a.red, b.red, mid.red}, {a.green, b.green, mid.green}, {a.blue, b.blue, mid.blue}};
    for (const auto& [from, to, at] : pairs) {
        // Equal channels are skipped, because nothing can lie strictly between two equal values.
        if (from == to) continue;
        EXPECT_GT(at, std::min(from, to)) << role;
        EXPECT_LT(at, std::max(from, to)) << role;
    }
}

TEST(ThemeScopeAnimated, AChangeEasesInOverItsDurationAndEndsOnTheNewPalette) {
    ASSERT_TRUE(animationsEnabled()) << "animations are on by default";
    Observable<Palette> selected(kLight);
    QWidget window;
    window.resize(100, 100);
    // The window must be visible, or transition would jump straight to the new palette.
    window.show();
    Subscription follow = ThemeScope::follow(&window, selected.stream(), std::chrono::milliseconds(250));
    EXPECT_EQ(ThemeScope::paletteFor(&window), kLight) << "the first palette is there at once";
    EXPECT_EQ(window.findChild<QVariantAnimation*>("themeTransition"), nullptr);

    selected.set(kDark);
    auto* animation = window.findChild<QVariantAnimation*>("themeTransition");
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->duration(), 250);
    EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::InOutQuad);
    // A blend at 0 equals kLight exactly (PaletteBlend checks this), so this holds whether or not
    // a first frame has already been applied.
    EXPECT_EQ(ThemeScope::paletteFor(&window), kLight) << "nothing moved yet";

    // A quarter of the way in, ease-in has covered less than a quarter.
    animation->setCurrentTime(62);
    auto quarter = ThemeScope::paletteFor(&window);
    ASSERT_TRUE(quarter);
    const double lightL = kLight.surfaceBackground.luminance(), darkL = kDark.surfaceBackground.luminance();
    EXPECT_GT(quarter->surfaceBackground.luminance(), lightL - (lightL - darkL) * 0.25);
    EXPECT_FALSE(quarter->isDark);

    // Halfway, the eased progress is also 0.5, so every differing channel of the blend lies
    // strictly between the two palettes.
    animation->setCurrentTime(125);
    auto half = ThemeScope::paletteFor(&window);
    ASSERT_TRUE(half);
    expectBetween(kLight.surfaceBackground, kDark.surfaceBackground, half->surfaceBackground, "surface");
    expectBetween(kLight.primaryText, kDark.primaryText, half->primaryText, "text");
    expectBetween(kLight.accent, kDark.accent, half->accent, "accent");
    EXPECT_EQ(window.palette().color(QPalette::Window), toQColor(half->surfaceBackground))
        << "standard widgets follow the blend";

    // Turning back midway starts from what is on screen, not from the end.
    selected.set(kLight);
    // The second change replaced the first animation, so it is looked up again by name.
    animation = window.findChild<QVariantAnimation*>("themeTransition");
    ASSERT_NE(animation, nullptr);
    // At 1 ms the new animation has hardly moved. Its start is the half blend, so the surface is
    // still far darker than kLight.
    animation->setCurrentTime(1);
    auto back = ThemeScope::paletteFor(&window);
    ASSERT_TRUE(back);
    EXPECT_LT(back->surfaceBackground.luminance(), lightL - 0.1);

    // Reaching the end fires finished, which applies kLight exactly and clears the animation's
    // name. findChild misses it even while deleteLater is pending.
    animation->setCurrentTime(250);
    EXPECT_EQ(ThemeScope::paletteFor(&window), kLight) << "it ends exactly on the new palette";
    EXPECT_EQ(window.palette().color(QPalette::Window), toQColor(kLight.surfaceBackground));
    EXPECT_EQ(window.findChild<QVariantAnimation*>("themeTransition"), nullptr);
}

TEST(ThemeScopeAnimated, ItJumpsWhenAnimationsAreOffOrTheWindowIsHidden) {
    Observable<Palette> selected(kLight);
    QWidget hidden;
    // Never shown, so every change to this window jumps.
    Subscription followHidden = ThemeScope::follow(&hidden, selected.stream(), std::chrono::milliseconds(250));
    QWidget shown;
    shown.show();
    Subscription followShown = ThemeScope::follow(&shown, selected.stream(), std::chrono::milliseconds(250));
    {
        // Animations are off only inside this block. The change made here jumps on both windows,
        // even the shown one.
        AnimationsOff off;
        selected.set(kDark);
    }
    EXPECT_EQ(ThemeScope::paletteFor(&shown), kDark);
    EXPECT_EQ(shown.findChild<QVariantAnimation*>("themeTransition"), nullptr);
    EXPECT_EQ(ThemeScope::paletteFor(&hidden), kDark);
    // Animations are back on, but the hidden window still jumps.
    selected.set(kLight);
    EXPECT_EQ(ThemeScope::paletteFor(&hidden), kLight) << "a hidden window has nothing to animate";
    EXPECT_EQ(hidden.findChild<QVariantAnimation*>("themeTransition"), nullptr);
}

TEST(PaletteBlend, EndsAreExactAndDarknessTurnsHalfway) {
    EXPECT_EQ(blend(kLight, kDark, 0), kLight);
    EXPECT_EQ(blend(kLight, kDark, 1), kDark);
    EXPECT_FALSE(blend(kLight, kDark, 0.49).isDark);
    // Darkness switches exactly at 0.5, not between 0.49 and 0.5 on either side.
    EXPECT_TRUE(blend(kLight, kDark, 0.5).isDark);
    const auto half = blend(kLight, kDark, 0.5);
    // The blend carries its own system colours, interpolated from each palette's derived ones.
    ASSERT_TRUE(half.system);
    expectBetween(systemColors(kLight).controlBackground, systemColors(kDark).controlBackground,
                  half.system->controlBackground, "control background");
}

// ---- bindings ----------------------------------------------------------------

TEST_F(UiTest, BoundSwitchAndStorePropertyStayInStepWithoutALoop) {
    Observable<bool> launchAtLogin(false);
    int writes = 0;
    // dropFirst skips the value delivered at subscription, so writes counts only real changes to
    // the store.
    auto counter = launchAtLogin.stream().dropFirst().subscribe([&](const bool&) { ++writes; });

    ToggleRow row("Launch at login");
    bindToggle(row.toggle(), launchAtLogin);
    EXPECT_FALSE(row.toggle()->isChecked());

    // A user click writes through the binding: one write.
    row.toggle()->click();  // the user flips it
    EXPECT_TRUE(launchAtLogin.get());
    EXPECT_EQ(writes, 1);

    launchAtLogin.set(false);  // the store changes elsewhere
    EXPECT_FALSE(row.toggle()->isChecked());
    // The store's own change is write 2. Showing it in the toggle must not add a third write by
    // echoing it back.
    EXPECT_EQ(writes, 2) << "showing the store's value wrote nothing back";

    row.toggle()->click();
    // Two clicks, two writes: 3 and 4, ending back at false.
    row.toggle()->click();
    EXPECT_FALSE(launchAtLogin.get());
    EXPECT_EQ(writes, 4);
}

// `observable` as a property whose change stream counts its live subscriptions.
template <class T>
Property<T> countingSubscriptions(Observable<T> observable, int& live) {
    const Stream<T> changes = observable.stream();
    return Property<T>([observable] { return observable.get(); },
                       [observable](T v) mutable { observable.set(std::move(v)); },
                       Stream<T>([changes, &live](Sink<T> sink) {
                           ++live;
                           // Held in a shared_ptr so the returned Subscription's end callback can
                           // reset it and then decrement the count.
                           auto inner = std::make_shared<Subscription>(changes.subscribe(std::move(sink)));
                           return Subscription([inner, &live] {
                               inner->reset();
                               --live;
                           });
                       }));
}

TEST_F(UiTest, BindingsEndWithTheirControl) {
    Observable<bool> flag(true);
    Observable<std::string> text("hello");
    int live = 0;
    {
        Switch toggle;
        QLineEdit field;
        bindToggle(&toggle, countingSubscriptions(flag, live));
        bindText(&field, countingSubscriptions(text, live));
        // One subscription per bound control.
        EXPECT_EQ(live, 2);
        EXPECT_EQ(field.text(), "hello");
        field.setText("typed");
        EXPECT_EQ(text.get(), "typed");
        text.set("from store");
        EXPECT_EQ(field.text(), "from store");
    }
    // Destroying the controls at the end of the block must end their store subscriptions, bringing
    // the count back to 0.
    EXPECT_EQ(live, 0) << "the store subscriptions ended with their controls";
    flag.set(false);  // controls are gone; their bindings must not run
    // Neither change may reach the destroyed controls.
    text.set("later");
}

TEST_F(UiTest, FloatSliderKeepsStoredValuesExactAndWritesUserMoves) {
    Observable<float> rate(0.123456f);
    FloatSlider slider(0.0, 1.0);
    bindSlider(&slider, Property<float>(rate));
    // The store's value is shown exactly, not snapped to the slider's positions, and showing it
    // does not write back.
    EXPECT_FLOAT_EQ(static_cast<float>(slider.value()), 0.123456f) << "no rounding to the slider's positions";
    EXPECT_FLOAT_EQ(rate.get(), 0.123456f) << "showing the value did not write a rounded one back";

    // Position 750 maps to 0.75 on the 0-to-1 range.
    slider.moveTo(750);
    EXPECT_FLOAT_EQ(rate.get(), 0.75f);
    // A stored value outside the range is clamped only on screen. The store keeps 2.0.
    rate.set(2.0f);  // out of range in the store: shown at the end, store untouched
    EXPECT_DOUBLE_EQ(slider.value(), 1.0);
    EXPECT_FLOAT_EQ(rate.get(), 2.0f);
}

TEST_F(UiTest, MenuPickerShowsTheTaggedEntryAndWritesChoices) {
    using E = PickerEntry<std::string>;
    Observable<std::optional<std::string>> device(std::nullopt);
    MenuPicker picker;
    auto* binding = bindPicker<std::string>(
        &picker, {E::absent("System default"), E::separator(), E::option("Desk Mic", "desk"), E::option("Headset", "hs")},
        device);
    EXPECT_EQ(picker.count(), 4);
    EXPECT_EQ(picker.currentEntry(), 0);

    picker.choose(3);
    EXPECT_EQ(device.get(), "hs");
    // Choosing a separator changes neither the store nor the selection.
    picker.choose(1);  // a separator is not a choice
    EXPECT_EQ(device.get(), "hs");
    EXPECT_EQ(picker.currentEntry(), 3);

    device.set(std::string("unplugged"));
    // A stored value that no entry carries leaves no entry selected.
    EXPECT_EQ(picker.currentEntry(), std::nullopt) << "no entry carries the stored value";

    // The device list changes: a "not connected" entry shows the stored choice,
    // and choosing it leaves the store alone.
    binding->setEntries({E::absent("System default"), E::option("Desk Mic", "desk"),
                         E::option("Saved device (not connected)", "unplugged")});
    // The new list includes an entry for the stored value, so index 2 is selected.
    EXPECT_EQ(picker.currentEntry(), 2);
    int writes = 0;
    auto counter = device.stream().dropFirst().subscribe([&](const auto&) { ++writes; });
    picker.choose(2);
    // Choosing the entry that already matches the store writes nothing.
    EXPECT_EQ(writes, 0);
    picker.choose(0);
    EXPECT_EQ(device.get(), std::nullopt) << "the absent entry writes no value";

    Observable<int> count(2);
    MenuPicker plain;
    // The same picker works for a plain int property, with no absent entry; the stored 2 selects
    // index 1.
    bindPicker<int>(&plain, {PickerEntry<int>::option("One", 1), PickerEntry<int>::option("Two", 2)}, Property<int>(count));
    EXPECT_EQ(plain.currentEntry(), 1);
    plain.choose(0);
    EXPECT_EQ(count.get(), 1);
}

// ---- page host ---------------------------------------------------------------

TEST_F(UiTest, PageHostBuildsAPageAfreshEachTimeItIsShown) {
    PageHost host;
    int builds = 0;
    host.addPage("general", [&] {
        ++builds;
        auto* page = new QWidget;
        new QLineEdit(page);
        return page;
    });
    host.addPage("about", [] { return new QLabel("About"); });
    host.resize(300, 200);
    host.show();

    ASSERT_TRUE(host.showPage("general"));
    auto* typed = host.currentPage()->findChild<QLineEdit*>();
    typed->setText("unsaved");
    EXPECT_TRUE(host.showPage("general"));
    // Showing the page already current keeps it, along with its unsaved text.
    EXPECT_EQ(builds, 1) << "showing the current page again keeps it";

    host.showPage("about");
    EXPECT_EQ(host.currentKey(), "about");
    // With animations off, the old page leaves the widget tree at once, with no cross-fade.
    EXPECT_EQ(host.findChildren<QLineEdit*>().size(), 0u) << "the old page left the tree at once";
    EXPECT_FALSE(host.isFading()) << "no cross-fade with animations off";
    EXPECT_EQ(findNamed(&host, "crossFade"), nullptr);

    host.showPage("general");
    EXPECT_EQ(builds, 2);
    // A page built again starts from empty, because each show calls the builder anew.
    EXPECT_TRUE(host.currentPage()->findChild<QLineEdit*>()->text().isEmpty()) << "transient state starts over";
    QWidget* before = host.currentPage();
    host.rebuild();
    // rebuild replaces the current page with a freshly built one.
    EXPECT_NE(host.currentPage(), before);
    // An unknown key returns false.
    EXPECT_FALSE(host.showPage("missing"));
}

TEST(PageHostAnimated, CrossFadesWhenAnimationsAreOn) {
    ASSERT_TRUE(animationsEnabled()) << "animations are on by default";
    PageHost host;
    host.addPage("a", [] { return new QLabel("A"); });
    host.addPage("b", [] { return new QLabel("B"); });
    host.resize(200, 100);
    host.show();
    host.showPage("a");
    host.showPage("b");
    // With animations on, switching pages starts a cross-fade, which is found by its object name.
    EXPECT_TRUE(host.isFading());
    EXPECT_NE(findNamed(&host, "crossFade"), nullptr);
}

// ---- button titles -----------------------------------------------------------

// A title with "&&" shows one ampersand, as every Qt button and a screen
// reader show it; the drawn button is sized for that title, not the marks.
TEST_F(UiTest, ButtonTitlesShowWhatTheirMnemonicMarksMean) {
    const std::pair<const char*, const char*> titles[] = {
        {"Allow && save", "Allow & save"}, {"&Open", "Open"}, {"Save", "Save"},
        {"A&&&B", "A&B"},                  {"Ends with&", "Ends with"}, {"", ""},
    };
    for (const auto& [title, shown] : titles)
        EXPECT_EQ(withoutMnemonicMarks(QString::fromUtf8(title)).toStdString(), shown) << title;

    PushButton doubled("Allow && save");
    PushButton without("Allow save");
    const QFontMetrics fm(doubled.font());
    // The width difference between the two buttons must equal the advance of "& " alone, so the
    // hint counts one ampersand.
    EXPECT_EQ(doubled.sizeHint().width() - without.sizeHint().width(),
              fm.horizontalAdvance("Allow & save") - fm.horizontalAdvance("Allow save"));
}

// The columns a plain button's drawn title covers, from its first inked
// column to its last.
int inkedWidth(PushButton& button) {
    // Extra width leaves room on both sides, so the title's ink is not clipped.
    button.resize(button.sizeHint().width() + 80, button.sizeHint().height());
    QImage image(button.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    button.render(&image, {}, {}, QWidget::DrawChildren);
    int first = image.width(), last = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (qAlpha(image.pixel(x, y)) > 0) {
                first = std::min(first, x);
                last = x;
                break;
            }
    return last < first ? 0 : last - first + 1;
}

// What is drawn is the title as it reads: one ampersand wider than the
// title without it, not two.
TEST_F(UiTest, AButtonDrawsOneAmpersandForADoubledOne) {
    PushButton doubled("Allow && save", ButtonStyle::plain);
    PushButton without("Allow save", ButtonStyle::plain);
    const QFontMetrics fm(doubled.font());
    const int one = fm.horizontalAdvance("Allow & save") - fm.horizontalAdvance("Allow save");
    // The 2-pixel tolerance below can only tell one ampersand from two if an ampersand is wider
    // than 3 pixels.
    ASSERT_GT(fm.horizontalAdvance("&"), 3) << "an ampersand too narrow to tell one from two";
    EXPECT_NEAR(inkedWidth(doubled) - inkedWidth(without), one, 2);
}

// ---- default actions -----------------------------------------------------------

TEST_F(UiTest, ReturnAndEscapeReachTheWindowsDefaultAndCancelButtons) {
    QWidget window;
    auto* box = new QVBoxLayout(&window);
    auto* field = new QLineEdit;
    auto* notes = new QTextEdit;
    auto* primary = new PushButton("Continue", ButtonStyle::borderedProminent);
    auto* back = new PushButton("Back");
    int continued = 0, backed = 0;
    QObject::connect(primary, &QPushButton::clicked, [&] { ++continued; });
    QObject::connect(back, &QPushButton::clicked, [&] { ++backed; });
    // Marking the button before it is added to a window must still take effect.
    setDefaultAction(primary);  // marked before it is in a window
    setCancelAction(back);
    box->addWidget(field);
    box->addWidget(notes);
    box->addWidget(back);
    box->addWidget(primary);
    window.show();

    pressKey(field, Qt::Key_Return);
    // A single-line field passes Return on to the default button; a multi-line editor keeps it and
    // inserts a newline.
    EXPECT_EQ(continued, 1) << "a single-line field leaves Return to the default action";
    pressKey(notes, Qt::Key_Return);
    EXPECT_EQ(continued, 1) << "a multi-line text keeps Return for itself";
    EXPECT_EQ(notes->toPlainText(), "\n");
    // Enter on the keypad counts as Return.
    pressKey(&window, Qt::Key_Enter);
    EXPECT_EQ(continued, 2);

    primary->setEnabled(false);
    pressKey(field, Qt::Key_Return);
    // The default button is found again on each key press, so disabling it and enabling it again
    // changes the result immediately.
    EXPECT_EQ(continued, 2) << "a disabled default action ignores Return";
    primary->setEnabled(true);
    pressKey(field, Qt::Key_Return);
    EXPECT_EQ(continued, 3) << "and works again once enabled";

    pressKey(field, Qt::Key_Escape);
    EXPECT_EQ(backed, 1);

    // Unmarking the cancel button lets the window's Escape handler take the key instead.
    setCancelAction(back, false);
    int closed = 0;
    setEscapeHandler(&window, [&] { ++closed; });
    pressKey(field, Qt::Key_Escape);
    EXPECT_EQ(backed, 1);
    EXPECT_EQ(closed, 1);
}

// ---- finders, icons, panels ----------------------------------------------------

TEST_F(UiTest, FindersFollowNamePaths) {
    QWidget root;
    root.setObjectName("root");
    auto* general = new Section("General", &root);
    general->setObjectName("general");
    auto* row = new ToggleRow("Launch at login");
    row->setObjectName("launchAtLogin");
    general->addRow(row);
    auto* other = new ToggleRow("Hide icon");
    other->setObjectName("hideIcon");
    general->addRow(other);

    // Path segments are object names. A segment matches a descendant at any depth, which is why
    // "hideIcon/toggle" finds its toggle without naming the section.
    EXPECT_EQ(findNamed<Switch>(&root, "general/launchAtLogin/toggle"), row->toggle());
    EXPECT_EQ(findNamed<Switch>(&root, "hideIcon/toggle"), other->toggle());
    EXPECT_EQ(findNamed<QLabel>(&root, "general/header")->text(), "General");
    EXPECT_EQ(findNamed(&root, "general/nothing"), nullptr);
    // A path that resolves to an object of the wrong type gives null.
    EXPECT_EQ(findNamed<QLabel>(&root, "launchAtLogin/toggle"), nullptr) << "wrong type";
    // Every toggle named "toggle" counts, across both rows.
    EXPECT_EQ(findAllNamed(&root, "toggle").size(), 2u);
}

QColor centre(const QImage& image) { return image.pixelColor(image.width() / 2, image.height() / 2); }

TEST_F(UiTest, IconRegistryPrefersFilesThenPaintersThenPlaceholders) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.path() / "images");
    QImage red(8, 4, QImage::Format_ARGB32);
    red.fill(Qt::red);
    // A file in the images directory under the resource dir outranks a painter registered for the
    // same name.
    ASSERT_TRUE(red.save(QString::fromStdString((dir.path() / "images/quon-reading.png").string())));

    IconRegistry icons(Environment({{"PARLOWEN_RESOURCE_DIR", dir.path().string()}}));
    icons.registerPainter("quon-reading", [](QPainter& p, const QRectF& r) { p.fillRect(r, Qt::blue); });
    icons.registerPainter("quon-dozing", [](QPainter& p, const QRectF& r) { p.fillRect(r, Qt::blue); });

    EXPECT_EQ(icons.sourceOf("quon-reading"), IconRegistry::Source::file);
    EXPECT_EQ(icons.sourceOf("quon-dozing"), IconRegistry::Source::painter);
    EXPECT_EQ(icons.sourceOf("no.such.symbol"), IconRegistry::Source::placeholder);

    const QImage file = icons.image("quon-reading", {40, 40});
    EXPECT_EQ(file.size(), QSize(40, 40));
    EXPECT_EQ(centre(file), QColor(Qt::red));
    // The 8×4 picture is fitted into 40×40 as 40×20, centred, leaving 10-pixel clear bands above
    // and below. Pixel (20, 2) lies in the top band.
    EXPECT_EQ(file.pixelColor(20, 2).alpha(), 0) << "a wide picture is fitted whole, centred, with clear bands";
    EXPECT_EQ(centre(icons.image("quon-dozing", {10, 10})), QColor(Qt::blue));
    const QImage placeholder = icons.image("no.such.symbol", {32, 32}, 2);
    // Scale 2 turns a 32×32 request into a 64×64 image.
    EXPECT_EQ(placeholder.size(), QSize(64, 64));
    EXPECT_GT(placeholder.pixelColor(5, 32).alpha(), 0) << "placeholders are drawn, not empty";
    const QImage tint = icons.templatePixmap("no.such.symbol", {32, 32}, QColor(0x5A, 0x7B, 0x5C)).toImage();
    int opaque = 0;
    for (int x = 0; x < 32; ++x) {
        if (tint.pixelColor(x, 16).alpha() != 255) continue;
        ++opaque;
        // Each fully opaque pixel on row 16 of the tinted placeholder must carry the tint's exact
        // RGB.
        EXPECT_EQ(tint.pixelColor(x, 16).rgb(), QColor(0x5A, 0x7B, 0x5C).rgb()) << x;
    }
    EXPECT_GT(opaque, 0) << "a tinted symbol keeps its shape";
    // A zero size gives a null image.
    EXPECT_TRUE(icons.image("x", {0, 0}).isNull());
}

// Every symbol name the code uses, with where it comes from.
TEST_F(UiTest, EverySymbolTheViewsNameResolvesToTheIconThemeOrAPainter) {
    struct Row {
        const char* name;
        IconRegistry::Source source;
    };
    using S = IconRegistry::Source;
    const std::vector<Row> symbols{
        // weekly report and hint card
        {"waveform", S::painter}, {"sunrise", S::theme}, {"sun.max", S::theme}, {"sunset", S::theme},
        {"moon.stars", S::theme}, {"hand.point.up.left.fill", S::painter},
        // quick-add panel
        {"checkmark.circle.fill", S::theme},
        // Listen Later failure explanations
        {"wifi.slash", S::theme}, {"hand.raised", S::theme}, {"questionmark.circle", S::theme},
        {"doc.plaintext", S::theme}, {"exclamationmark.bubble", S::painter}, {"exclamationmark.triangle", S::theme},
        // Notepad tones
        {"envelope", S::theme}, {"bubble.left", S::painter}, {"briefcase", S::painter}, {"text.alignleft", S::theme},
        {"number", S::painter}, {"chevron.left.forwardslash.chevron.right", S::painter}, {"list.bullet", S::theme},
        {"arrow.up.left.and.arrow.down.right", S::theme}, {"checklist", S::theme},
    };
    IconRegistry icons;
    for (const auto& row : symbols) {
        EXPECT_EQ(icons.sourceOf(row.name), row.source) << row.name;
        // Drawn, not an empty square: a good part of the picture is covered.
        const QImage image = icons.image(row.name, {32, 32});
        int covered = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) covered += image.pixelColor(x, y).alpha() > 128;
        // More than 40 of the 1024 pixels must be over half opaque, so an empty square fails.
        EXPECT_GT(covered, 40) << row.name;
    }
    EXPECT_EQ(icons.sourceOf("no.such.symbol"), S::placeholder);
    // The registry sets the icon theme itself instead of relying on the desktop's.
    EXPECT_EQ(QIcon::themeName(), QString(IconRegistry::kIconTheme)) << "the theme is set, not inherited";
}

TEST_F(UiTest, ATintedThemeSymbolTakesItsColourOnLightAndDark) {
    IconRegistry icons;
    for (const QColor tint : {QColor(0x5A, 0x7B, 0x5C), QColor(0xF5, 0xEB, 0xDC)}) {
        const QImage image = icons.templatePixmap("sunset", {32, 32}, tint).toImage();
        int opaque = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Anti-aliased edge pixels are skipped; only opaque ones must match the tint
                // exactly.
                if (c.alpha() < 250) continue;
                ++opaque;
                EXPECT_EQ(c.rgb(), tint.rgb()) << x << "," << y;
            }
        // The check runs once with a dark tint and once with a light tint, so a theme symbol must
        // recolour entirely either way.
        EXPECT_GT(opaque, 20) << "the theme's symbol is drawn in the tint, not its own grey";
    }
}

TEST(ImageEffects, BlurSpreadsAShapeAndTintKeepsOnlyItsOutline) {
    QImage square(60, 60, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    // A 20×20 black square spanning 20 to 39 on both axes.
    QPainter(&square).fillRect(20, 20, 20, 20, Qt::black);
    const QImage soft = blurred(square, 12);
    EXPECT_EQ(soft.size(), square.size());
    // A radius of 12 spreads ink 5 pixels outside the square's edge, to x = 15.
    EXPECT_GT(soft.pixelColor(15, 30).alpha(), 0) << "spreads past the edge";
    EXPECT_LT(soft.pixelColor(21, 30).alpha(), 255) << "softens the edge";
    EXPECT_GT(soft.pixelColor(30, 30).alpha(), 128);
    // The corner lies 20 pixels from the square, beyond the radius, so it stays clear.
    EXPECT_EQ(soft.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(blurred(square, 0).pixelColor(19, 30).alpha(), 0) << "no radius, no blur";

    // The tint keeps the shape's alpha: the square turns red and the surroundings stay clear.
    const QImage red = tinted(square, Qt::red);
    EXPECT_EQ(red.pixelColor(30, 30), QColor(Qt::red));
    EXPECT_EQ(red.pixelColor(5, 5).alpha(), 0);
}

TEST_F(UiTest, FloatingPanelShowsWithoutTakingFocus) {
    QWidget app;
    auto* field = new QLineEdit(&app);
    app.show();
    app.activateWindow();
    field->setFocus();

    FloatingPanel panel;
    EXPECT_TRUE(panel.windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(panel.windowFlags() & Qt::WindowStaysOnTopHint);
    // The panel is configured before it is ever shown: no focus, kept on top, shown without
    // activating.
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_FALSE(panel.isOnScreen());
    panel.setContentSize({360, 64});
    panel.orderFrontRegardless();
    QApplication::processEvents();
    EXPECT_TRUE(panel.isOnScreen());
    // Whether the window system leaves focus alone needs a real display and a
    // window manager (the offscreen platform activates every window it shows):
    // see the toast's test under Xvfb.
    panel.orderOut();
    EXPECT_FALSE(panel.isOnScreen());
}

// ---- readable colours ------------------------------------------------------------

TEST(Contrast, RatiosFollowWcagAndReadableTextKeepsItsHue) {
    // Ratios are (lighter + 0.05) / (darker + 0.05) on relative luminance, so black on white gives
    // 1.05 / 0.05 = 21, and equal colours give 1.
    EXPECT_NEAR(contrastRatio(Color::black(), Color::white()), 21, 1e-9);
    EXPECT_NEAR(contrastRatio(Color::white(), Color::white()), 1, 1e-9);
    EXPECT_NEAR(contrastRatio(Color::white(), Color::rgb8(0xE8, 0xA0, 0x4C)), 2.2, 0.01) << "white on brand amber";
    EXPECT_NEAR(contrastRatio(Color::rgb8(0x3D, 0x2E, 0x22), Color::rgb8(0xE8, 0xA0, 0x4C)), 5.93, 0.01);
    // Half-transparent black over white is compared as the grey it composites to.
    EXPECT_NEAR(contrastRatio(Color::black().opacity(0.5), Color::white()), contrastRatio(Color::rgb8(128, 128, 128), Color::white()),
                0.05) << "translucent text is composited first";

    struct Case {
        Color text;
        std::vector<Color> backgrounds;
        double minimum;
    };
    const Color cream = Color::rgb8(0xFA, 0xF3, 0xE7), linen = Color::rgb8(0xF5, 0xEB, 0xDC);
    const Color dusk = Color::rgb8(0x1F, 0x1B, 0x2E), duskDim = Color::rgb8(0x2A, 0x25, 0x41);
    for (const auto& c : {Case{Color::rgb8(0xE8, 0xA0, 0x4C), {cream, linen}, 4.5},   // amber text on cream
                          Case{Color::rgb8(0x5A, 0x7B, 0x5C), {dusk, duskDim}, 4.5},  // moss on dusk: lighter
                          Case{Color::rgb8(0x3D, 0x2E, 0x22, 0.55), {cream}, 4.5},    // faint ink
                          Case{Color::rgb8(0x34, 0xC7, 0x59), {cream}, 3.0}}) {       // a green symbol
        const Color readable = readableOn(c.text, c.backgrounds, c.minimum);
        // The corrected colour must reach the minimum against every background in the case.
        for (const auto& b : c.backgrounds) EXPECT_GE(contrastRatio(readable, b), c.minimum);
        const Color start = composite(c.text, c.backgrounds.front());
        EXPECT_NEAR(toHsl(readable).hue, toHsl(start).hue, 1.5) << "keeps its hue";
        double weakest = 21;
        for (const auto& b : c.backgrounds) weakest = std::min(weakest, contrastRatio(readable, b));
        // It must also stop within 0.3 of the minimum on the weakest background, so it moves only
        // as far as needed.
        EXPECT_LT(weakest, c.minimum + 0.3) << "moved only as far as needed";
    }
    const Color ink = Color::rgb8(0x3D, 0x2E, 0x22);
    // Ink that already reads on cream is returned unchanged.
    EXPECT_EQ(readableOn(ink, {cream}), ink) << "readable text stays as it is";
}

TEST(Contrast, DerivedSystemColoursReadOnTheirSurfaces) {
    for (const Palette& p : {kLight, kDark}) {
        const SystemColors s = systemColors(p);
        for (const Color& surface : surfaces(p)) {
            for (const Color& text : {s.green, s.orange, s.red, s.secondary, s.tertiary, s.accentText})
                EXPECT_GE(contrastRatio(text, surface), 4.5) << p.isDark;
            // The focus ring needs only 3:1, against 4.5:1 for text colours.
            EXPECT_GE(contrastRatio(s.focusRing, surface), 3.0);
        }
    }
}

TEST_F(UiTest, TheContrastCheckCatchesDarkOnDarkTextAndHonoursExemptions) {
    ThemedBackground window;
    ThemeScope::apply(&window, kDark);
    window.resize(320, 120);
    auto* box = new QVBoxLayout(&window);
    auto* fine = new QLabel("Readable");
    fine->setObjectName("fine");
    auto* planted = new QLabel("Dark on dark");
    planted->setObjectName("planted");
    QPalette ink = planted->palette();
    ink.setColor(QPalette::WindowText, QColor(0x3D, 0x2E, 0x22));
    // The planted label gets dark ink on top of the dark theme, so its text barely differs from
    // the surface.
    planted->setPalette(ink);
    box->addWidget(fine);
    box->addWidget(planted);
    const QImage shot = testing::saveScreenshot(&window, kShots / "contrast-planted.png");
    const auto failures = testing::contrastFailures(&window, shot);
    // Only the planted label fails; the label that inherits the theme passes.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].widget, "planted");
    EXPECT_EQ(failures[0].text, "Dark on dark");
    EXPECT_LT(failures[0].ratio, 1.5);
    // expectScreenshot reports the failure without stopping the test, naming the text and the
    // widget's object name.
    EXPECT_NONFATAL_FAILURE(testing::expectScreenshot(&window, kShots / "contrast-planted.png", {"fine"}),
                            "\"Dark on dark\" (planted)");

    planted->setEnabled(false);
    // A disabled widget is left out of the check.
    EXPECT_TRUE(testing::contrastFailures(&window, window.grab().toImage()).empty()) << "disabled text is not checked";
    planted->setEnabled(true);
    exemptFromContrastCheck(planted, "a logotype");
    EXPECT_EQ(contrastExemption(planted), "a logotype");
    // Once exempted, the same label no longer fails, and its reason can be read back.
    EXPECT_TRUE(testing::contrastFailures(&window, window.grab().toImage()).empty());
}

// ---- screenshots, one per widget family ------------------------------------------

TEST_F(UiTest, ScreenshotOfSurfacesAndButtons) {
    for (const auto& [name, palette] : {std::pair{"surfaces-light", kLight}, std::pair{"surfaces-dark", kDark}}) {
        ThemedBackground window;
        ThemeScope::apply(&window, palette);
        window.resize(420, 260);
        auto* box = new QVBoxLayout(&window);
        auto* card = new Card;
        card->setObjectName("card");
        card->setBorder(palette.accent.opacity(0.35));
        card->setCornerRadius(14);
        auto* cardText = new QLabel("A card with a border drawn inside its edge");
        cardText->setObjectName("cardText");
        card->setContent(cardText, QMargins(14, 12, 14, 12));
        auto* capsule = new Capsule("12 day streak");
        auto* divider = new Divider;
        divider->setObjectName("line");
        auto* row = new QHBoxLayout;
        auto* quiet = new PushButton("Back", ButtonStyle::bordered, ControlSize::large);
        quiet->setObjectName("back");
        auto* loud = new PushButton("Continue", ButtonStyle::borderedProminent, ControlSize::large);
        loud->setObjectName("continue");
        auto* link = new PushButton("Learn more", ButtonStyle::plain);
        link->setObjectName("learnMore");
        row->addWidget(quiet);
        row->addWidget(link);
        row->addStretch();
        row->addWidget(loud);
        box->addWidget(card);
        box->addWidget(capsule, 0, Qt::AlignLeft);
        box->addWidget(divider);
        box->addStretch();
        box->addLayout(row);
        // The listed object names must be present in the shot. "capsule" is not set in this test,
        // so the Capsule names itself and its text child.
        testing::expectScreenshot(&window, kShots / (std::string(name) + ".png"),
                                  {"card", "cardText", "capsule", "capsule/text", "line", "back", "continue", "learnMore"});
    }
}

TEST_F(UiTest, ScreenshotOfFormControls) {
    for (const auto& [name, palette] : {std::pair{"forms-light", kLight}, std::pair{"forms-dark", kDark}}) {
        ThemedBackground window;
        ThemeScope::apply(&window, palette);
        window.resize(480, 420);
        auto* box = new QVBoxLayout(&window);
        auto* section = new Section("Dictation");
        section->setObjectName("dictation");
        auto* toggle = new ToggleRow("Live feedback", "Show the transcript while you speak.");
        toggle->setObjectName("liveFeedback");
        toggle->toggle()->setChecked(true);
        section->addRow(toggle);
        auto* picker = new MenuPicker;
        picker->setItems({{"System default"}, {"", MenuPicker::Item::Kind::separator}, {"Desk Mic"}});
        picker->setCurrentEntry(0);
        section->addRow(new LabeledRow("Microphone", picker));
        auto* slider = new FloatSlider(0, 1);
        slider->setValue(0.5);
        section->addRow(new LabeledRow("Rate", slider));
        section->setFooter("Changes apply on the **next** session, not `mid-session`.");
        box->addWidget(section);
        auto* note = new MarkdownLabel("A *Markdown* label with a [link](https://example.com).");
        note->setObjectName("note");
        box->addWidget(note);
        box->addStretch();
        testing::expectScreenshot(&window, kShots / (std::string(name) + ".png"),
                                  {"dictation/header", "dictation/rows", "liveFeedback/title", "liveFeedback/subtitle",
                                   "liveFeedback/toggle", "menuPicker", "floatSlider", "dictation/footer", "note"});
        // The footer renders Markdown, so **next** becomes bold HTML.
        EXPECT_TRUE(findNamed<MarkdownLabel>(&window, "dictation/footer")->text().contains("<b>next</b>"));
        // Links take the readable accent that qtPalette puts in the Link role.
        EXPECT_TRUE(note->text().contains(toQColor(systemColors(palette).accentText).name()))
            << "links in the theme's readable accent, not the stock blue";
    }
}

}  // namespace
}  // namespace platform::ui
