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

std::string uninstallFinishText(const std::optional<std::string>& package) {
    if (package)
        return "To finish, remove the " + *package + " package with your package manager (for example: sudo apt remove " +
               *package + ").";
    return "To finish, delete the Parlowen program from its folder.";
}

std::string uninstallDescription(const std::optional<std::string>& package) {
    return "Removes everything Parlowen has stored on this computer — API keys, preferences, Listen Later items, "
           "website sign-ins, downloaded models, caches, and the launch-at-login registration. " +
           uninstallFinishText(package);
}

std::string uninstallConfirmation(const std::optional<std::string>& package, const std::vector<std::string>& kept) {
    std::string secrets;
    for (const auto& secret : storedSecrets()) secrets += (secrets.empty() ? "" : ", ") + std::string(secret.name);
    // No permission grants in the list: this desktop keeps none per application.
    std::string message =
        "This removes everything Parlowen stored on this computer:\n\n• API keys and secrets in your keyring (" +
        secrets +
        ")\n• All app preferences (hotkeys, voices, learned vocabulary, custom tones)\n• The Listen Later queue with "
        "its audio, podcasts, and links shared from other programs\n• Website sign-ins, history and cookies\n• Quon "
        "Report counts\n• Caches and downloaded speech models (Quon voice packs, dictation and voice models; they can "
        "take over 1 GB)\n• Launch-at-login registration\n\n";
    for (const auto& reason : kept) message += reason + "\n\n";
    return message + uninstallFinishText(package) + " This cannot be undone.";
}

std::string uninstallReport(const UninstallManager::Result& result, const std::optional<std::string>& package) {
    std::string message = "Removed from this computer:\n\n" + bullets(result.removed);
    if (!result.errors.empty()) message += "\n\nA few items couldn't be removed:\n" + bullets(result.errors);
    return message + "\n\n" + uninstallFinishText(package);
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
                                .informativeText = uninstallConfirmation(deps_.package, deps_.kept),
                                .style = platform::ui::AlertStyle::warning,
                                .buttons = {AboutText::cancel, AboutText::confirm},
                                .escapeButton = 0};
    if (deps_.alerts.run(confirm) != 1) return;
    result_ = deps_.uninstall ? deps_.uninstall() : UninstallManager::Result{};
    showReportUntilAnswered();
}

void AboutTabModel::showReportUntilAnswered() {
    platform::ui::Alert report{
        .messageText = AboutText::reportTitle,
        .informativeText = uninstallReport(*result_, deps_.package),
        .buttons = {deps_.package ? AboutText::reportButtonForPackage : AboutText::reportButton}};
    // The result is never cleared: closed any other way, the report comes back.
    while (deps_.alerts.run(report) != 0) {
    }
    // A package's program is not the user's to delete from its folder (/usr/bin).
    if (!deps_.package) {
        const std::filesystem::path program(deps_.installedProgram);
        deps_.workspace.selectFile(program.string(), program.parent_path().string());
    }
    if (deps_.terminate) deps_.terminate();
}

}  // namespace parlowen
