#pragma once

// The Appearance tab of the Preferences window: the five themes as rows
// (swatch from the row theme's own palette, name, description, a check mark
// on the selected one), a mock of the weekly report in the stored theme, and
// notes on which windows follow the theme. Picking a row stores the theme at
// once; the window around the tab retints from the setting. The tab's own
// chrome is drawn from the palette of the window it sits in.
//
// Children: "rows" with "themeRow_<raw value>" (each with "swatch", "name",
// "badge" on hearth only, "description", "check" on the selected row),
// "reportMock" ("pawprint", "mockTitle", "mockWords", "mockReclaimed"),
// "title", "header", "previewCaption", "previewNote", "footer".

#include <map>

#include <QAbstractButton>
#include <QScrollArea>

#include "Parlowen/model/Theme.h"
#include "platform/runtime/Observable.h"

class QLabel;

namespace parlowen {

class LookoutClient;
class PreferencesStore;

// One theme's row: the whole rectangle is the button.
class ThemeRowButton : public QAbstractButton {
public:
    ThemeRowButton(Theme theme, QWidget* parent = nullptr);
    Theme theme() const { return theme_; }
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    // The row's background and border as drawn now.
    QColor fillColor() const;
    QColor borderColor() const;
    QWidget* swatch() const { return swatch_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    Theme theme_;
    bool selected_ = false;
    QWidget* swatch_;
    QWidget* check_;
};

// The weekly report card drawn in one theme's palette, with fixed sample values.
class ReportMock : public QWidget {
public:
    explicit ReportMock(Theme theme, QWidget* parent = nullptr);
    void setTheme(Theme theme);
    Theme theme() const { return theme_; }
    // As wide as it may be (380 points); the layout narrows it when it must.
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Theme theme_;
    QLabel* pawprint_;
    QLabel* title_;
    QLabel* words_;
    QLabel* reclaimed_;
};

class AppearanceTab : public QScrollArea {
public:
    AppearanceTab(PreferencesStore& preferences, LookoutClient& lookout, QWidget* parent = nullptr);
    ~AppearanceTab() override;

    ThemeRowButton* row(Theme theme) const { return rows_.at(theme); }
    ReportMock* mock() const { return mock_; }

private:
    void show(Theme selected);

    PreferencesStore& preferences_;
    LookoutClient& lookout_;
    std::map<Theme, ThemeRowButton*> rows_;
    ReportMock* mock_;
    platform::Subscription subscription_;
};

}  // namespace parlowen
