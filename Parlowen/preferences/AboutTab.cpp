#include "Parlowen/preferences/AboutTab.h"

#include <filesystem>

#include "platform/ui/AlertPresenter.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

namespace {

std::string textOr(const InfoDictionary& info, std::string_view key) {
    auto it = info.find(key);
    if (it == info.end()) return "?";
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    return "?";
}

std::string bullets(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "• " : "\n• ") + line;
    return out;
}

}  // namespace

std::string versionText(const InfoDictionary& info) {
    return textOr(info, "CFBundleShortVersionString") + " (build " + textOr(info, "CFBundleVersion") + ")";
}

std::string uninstallReport(const UninstallManager::Result& result) {
    std::string message = "Removed from this computer:\n\n" + bullets(result.removed);
    if (!result.errors.empty()) message += "\n\nA few items couldn't be removed:\n" + bullets(result.errors);
    return message + "\n\nRemove Parlowen with your package manager to finish.";
}

void AboutTabModel::openWebsite() { deps_.workspace.openURL(deps_.links.website); }
void AboutTabModel::openPrivacyPolicy() { deps_.workspace.openURL(deps_.links.privacyPolicy()); }
void AboutTabModel::getInTouch() { deps_.workspace.openURL(deps_.links.supportMail()); }

void AboutTabModel::uninstallPressed() {
    if (result_) {
        // Removed already: only the report's way out remains.
        showReportUntilAnswered();
        return;
    }
    platform::ui::Alert confirm{.messageText = AboutText::confirmTitle,
                                .informativeText = AboutText::confirmMessage,
                                .style = platform::ui::AlertStyle::warning,
                                .buttons = {AboutText::cancel, AboutText::confirm},
                                .escapeButton = 0};
    if (deps_.alerts.run(confirm) != 1) return;
    result_ = deps_.uninstall ? deps_.uninstall() : UninstallManager::Result{};
    showReportUntilAnswered();
}

void AboutTabModel::showReportUntilAnswered() {
    platform::ui::Alert report{.messageText = AboutText::reportTitle,
                               .informativeText = uninstallReport(*result_),
                               .buttons = {AboutText::reportButton}};
    // The result is never cleared: closed any other way, the report comes back.
    while (deps_.alerts.run(report) != 0) {
    }
    const std::filesystem::path program(deps_.installedProgram);
    deps_.workspace.selectFile(program.string(), program.parent_path().string());
    if (deps_.terminate) deps_.terminate();
}

}  // namespace parlowen
