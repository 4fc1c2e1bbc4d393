/*
 * Decides how a read-aloud request of a given character count is spoken, based on the engine's
 * price limits. guard() takes one of three routes. Text over kMaximumCharacters gets an
 * informational alert and ends the reading. Text on an unpriced engine, or below guardedFrom, goes
 * straight to the active engine. Larger text is either sent to Zoe automatically at automaticFrom
 * (when the request allows it) or put to the user in a three-button alert. Each outcome callback
 * runs only if it is set.
 */
#include "Parlowen/readaloud/ReadAloudCostGuard.h"

#include <fmt/format.h>

#include "platform/log/Log.h"
#include "platform/text/Format.h"

namespace parlowen {

namespace {
// The logger is a function-local static, built once on first use and shared by later calls.
const platform::Logger& readAloudLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "readaloud");
    return log;
}
}  // namespace

// An engine with no price yields nullopt, and callers take that to mean it costs nothing.
std::optional<ReadAloudCostGuard::Limits> ReadAloudCostGuard::limits(ReadAloudEngineKind kind) {
    const auto& price = info(kind).price;
    if (!price) return std::nullopt;
    return Limits{price->guardedFrom, price->automaticFrom, price->per1000Characters};
}

ReadAloudCostGuard::ReadAloudCostGuard(platform::ui::AlertPresenter& alerts, std::string locale)
    : alerts_(alerts), locale_(std::move(locale)) {}

std::string ReadAloudCostGuard::formatCost(std::int64_t count, ReadAloudEngineKind kind) {
    auto l = limits(kind);
    if (!l) return "less than a penny";
    // For example, 12,345 characters at 0.30 per 1000 gives 3.7035, shown as "about $3.70". 20
    // characters at that rate gives 0.006, which falls below a cent.
    const double cost = static_cast<double>(count) / 1000.0 * l->pricePer1000;
    // fmt formats independently of any locale: always a point.
    if (cost >= 0.01) return fmt::format("about ${:.2f}", cost);
    return "less than a penny";
}

std::string ReadAloudCostGuard::tooLargeMessage(std::int64_t count) const {
    return "This selection is huge \u2014 about " + platform::text::formatInteger(count, locale_) +
           " characters. Even the system voice would take all night. Try a smaller piece, or use Selection \u2192 "
           "Export to save it as an audio file.";
}

void ReadAloudCostGuard::showTooLarge(const std::string& message) {
    (void)alerts_.run({"That's a lot of text", message, platform::ui::AlertStyle::informational, {"OK"}});
}

ReadAloudCostGuard::Choice ReadAloudCostGuard::confirm(const Context& context) {
    platform::ui::Alert alert;
    alert.style = platform::ui::AlertStyle::informational;
    alert.messageText = "Big read \u2014 " + context.formattedCost + " on " + context.chosenEngineDisplayName;
    alert.informativeText = "That's about " + platform::text::formatInteger(context.charCount, locale_) +
                            " characters. Parlowen can read this with the system voice (free, on-device) or with the " +
                            context.chosenEngineDisplayName + " voice you've picked.";
    alert.buttons = {"Use the system voice (free)", "Use " + context.chosenEngineDisplayName + " anyway", "Cancel"};
    // Escape returns index 2. Any result other than 0 or 1 falls to the default, cancel.
    alert.escapeButton = 2;
    switch (alerts_.run(alert)) {
        case 0: return Choice::useZoe;
        case 1: return Choice::useChosenEngine;
        default: return Choice::cancel;
    }
}

void ReadAloudCostGuard::guard(const Request& request, const Outcomes& outcomes) {
    const std::int64_t count = request.charCount;
    // The comparison is strict, so a count exactly at kMaximumCharacters goes on to the price
    // checks.
    if (count > kMaximumCharacters) {
        showTooLarge(tooLargeMessage(count));
        if (outcomes.endReading) outcomes.endReading();
        return;
    }
    auto l = limits(request.kind);
    if (!l || count < l->guardedFrom) {
        if (outcomes.speakWithActiveEngine) outcomes.speakWithActiveEngine();
        return;
    }
    Context context{count, std::string(displayName(request.kind)), request.voiceDisplayName,
                    static_cast<double>(count) / 1000.0 * l->pricePer1000, formatCost(count, request.kind)};
    // Downgrading without asking needs both the threshold and the request's opt-in. Otherwise even
    // very large reads still get the confirmation alert.
    if (count >= l->automaticFrom && request.autoDowngradeForLargeReads) {
        readAloudLog().info("read-aloud auto-downgraded: {} chars \u2192 Zoe; would have cost {} on {}", count,
                            context.formattedCost, context.chosenEngineDisplayName);
        if (outcomes.speakWithZoe) outcomes.speakWithZoe();
        return;
    }
    switch (confirm(context)) {
        case Choice::useZoe:
            if (outcomes.speakWithZoe) outcomes.speakWithZoe();
            return;
        case Choice::useChosenEngine:
            if (outcomes.speakWithActiveEngine) outcomes.speakWithActiveEngine();
            return;
        case Choice::cancel:
            if (outcomes.endReading) outcomes.endReading();
            return;
    }
}

}  // namespace parlowen
