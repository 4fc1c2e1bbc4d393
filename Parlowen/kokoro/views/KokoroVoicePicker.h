#pragma once

// The list of the on-device voice's 28 voices in the Read-Aloud tab: tap a
// row to choose its voice, or its play button to choose it and hear a sample.
// The choice lives in the bound setting; the list redraws from it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "platform/runtime/Observable.h"
#include "platform/ui/Property.h"

namespace parlowen {

namespace kokoropickertext {
inline constexpr const char* title = "Voice";
inline constexpr const char* header = "Tap to select. Preview \u25B6 plays a short sample.";
inline constexpr const char* footer = "Every voice's pack comes with Parlowen: choosing a voice downloads nothing.";
inline constexpr const char* hint = "Tap to select.";
inline constexpr const char* defaultVoice = "af_heart";
}  // namespace kokoropickertext

class KokoroVoiceRow;

// Rows are named "voice_<id>" (their tap area "select", their button
// "preview"); the dividers between them "divider".
class KokoroVoicePicker : public QWidget {
public:
    using Selection = platform::ui::Property<std::optional<std::string>>;

    KokoroVoicePicker(Selection selection, std::function<void()> onPreview, QWidget* parent = nullptr);

    const std::vector<KokoroVoiceRow*>& rows() const { return rows_; }

private:
    void show(const std::optional<std::string>& selected);

    Selection selection_;
    std::function<void()> onPreview_;
    std::vector<KokoroVoiceRow*> rows_;
    platform::Subscription subscription_;
};

}  // namespace parlowen
