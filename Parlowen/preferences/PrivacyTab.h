#pragma once

// The Privacy tab's logic: which engines run where (fixed texts with the
// providers' hosts), what is stored on this machine (counts from the
// settings and the keys found in the keychain when the tab comes on screen),
// the crash-report row, and the two switches' side effects. Main thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Parlowen/model/ReadAloudEngineKind.h"
#include "Parlowen/preferences/DictationSettings.h"
#include "Parlowen/services/KeychainStore.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/Task.h"

namespace platform {
class Workspace;
}

namespace parlowen {

class PreferencesStore;

// Addresses and names the Privacy and About tabs show or open (configuration).
struct ProductLinks {
    std::string website = "https://parlowen.app";
    std::string privacyPath = "/privacy";
    std::string supportAddress = "hello@parlowen.app";
    std::string privacyAddress = "privacy@parlowen.app";
    // The crash and error reporter's service, named in the crash-report texts.
    std::string crashReportingService = "Lookout";
    // The providers' API hosts named in the cloud rows: a cloud read-aloud
    // engine's is its service's default host, unless replaced here.
    std::map<ReadAloudEngineKind, std::string> voiceHosts;
    std::string anthropicHost = "api.anthropic.com";
    std::string voiceHost(ReadAloudEngineKind kind) const;

    std::string privacyPolicy() const { return website + privacyPath; }
    std::string privacyQuestionMail() const {
        return "mailto:" + privacyAddress + "?subject=Parlowen%20privacy%20question";
    }
    std::string supportMail() const { return "mailto:" + supportAddress + "?subject=Parlowen"; }
};

// The secrets found in the keychain, by name, in the order of
// `storedSecrets` ("OpenAI", "Cartesia", "ElevenLabs", "Anthropic", "Groq",
// "Google AI Studio", "Share upload secret").
struct KeychainSummary {
    std::vector<std::string> services;

    // Asks the keychain for those keys in that order; a failed question
    // counts as no key.
    static platform::Task<KeychainSummary> current(const KeychainStore& keychain);
    // The names joined with ", ", or "None stored".
    std::string text() const;

    friend bool operator==(const KeychainSummary&, const KeychainSummary&) = default;
};

// "0 phrases", "1 phrase", "1000 phrases".
std::string countText(std::size_t count, std::string_view noun);

enum class FlowTint { green, orange, secondary };

struct DataFlowRow {
    std::string engine;
    std::string kind;
    std::string destination;
    std::string detail;
    FlowTint tint;

    friend bool operator==(const DataFlowRow&, const DataFlowRow&) = default;
};

// The recogniser's row names the one dictation uses now.
std::vector<DataFlowRow> onDeviceRows(const RecognizerInUse& recognizer);
std::vector<DataFlowRow> cloudRows(const ProductLinks& links);
DataFlowRow crashReportRow(bool sendCrashReports, const ProductLinks& links);

// One item of "Stored on this computer".
struct StoredItem {
    std::string title;
    std::string value;
    std::string detail;

    friend bool operator==(const StoredItem&, const StoredItem&) = default;
};
std::vector<StoredItem> storedItems(const PreferencesStore& preferences, const KeychainSummary& keys);

struct PrivacyText {
    static constexpr const char* heroTitle = "Privacy is the default";
    static constexpr const char* heroBody =
        "Privacy and data security are central to everything Parlowen does. We default to AI that runs entirely on "
        "your computer — so the things you say, the text you read aloud, and the words you polish never leave this "
        "device. Cloud services are available behind an Advanced toggle if you want them, but they're opt-in and "
        "Parlowen isn't in the billing path.";
    static constexpr const char* onDeviceHeader = "On your computer — the default";
    static constexpr const char* onDeviceFooter =
        "These four engines power Parlowen out of the box. Nothing in the dictation hot path or the default "
        "read-aloud or AI flows transmits your content anywhere.";
    static constexpr const char* cloudHeader = "Cloud AI — bring your own key";
    static constexpr const char* cloudDisclosure = "Show each service and where your text goes";
    static constexpr const char* cloudFooter =
        "These are **bring-your-own-AI** services. Each one runs only if you turn it on and paste in your own key "
        "from that company. When you use one, your text goes **straight from your computer to that company** (OpenAI, "
        "Anthropic, ElevenLabs, Cartesia) — what they do with it is governed by **their** privacy terms, not "
        "Quon's, and is outside our control. Parlowen is never in the billing (you pay the provider directly) **and "
        "keeps no copy of what you send — we don't see it, log it, or store it.** It simply passes from you to "
        "them.";
    static constexpr const char* storedHeader = "Stored on this computer";
    static constexpr const char* storedIntro =
        "Everything below is stuff Parlowen remembers so it works better for you — your custom words, your "
        "settings. **All of it lives on this computer and nowhere else.** Here's what each item actually is, in plain "
        "terms:";
    static constexpr const char* storedFooter =
        "Content stays local. The only thing Parlowen ever sends to Vant & Quon is described in the next section — "
        "if you opt in, redacted crash reports.";
    static constexpr const char* openKeychainAccess = "Open Passwords and Keys";
    static constexpr const char* uninstallPointer =
        "Want to remove all of this? See **About → Uninstall** for a one-click cleanup.";
    static constexpr const char* sentHeader = "Sent to Vant & Quon";
    static constexpr const char* sentFooter =
        "These are the only places data leaves your computer for a Vant & Quon endpoint. Cloud TTS / AI engines listed "
        "above go directly to their providers using your API key — Vant & Quon is never in that path.";
    static constexpr const char* recoveryHeader = "Recovery";
    static constexpr const char* recoveryFooter =
        "Recovery never touches disk. The history is cleared automatically when you quit Parlowen.";
    static constexpr const char* recoveryTitle = "Remember recent dictations for recovery";
    static constexpr const char* recoveryCaption =
        "Keeps your last 5 dictations available from the tray menu's “Last dictation” submenu so you can copy them "
        "or send them to the Notepad if a paste didn't land where you expected. Memory-only — entries clear when "
        "Parlowen quits, nothing ever touches disk.";
    static constexpr const char* improveHeader = "Help Quon improve";
    static std::string improveFooter(const ProductLinks& links) {
        return "Reports go to " + links.crashReportingService +
               ", encrypted in transit. No data is sold or shared with third parties. Source code for the redaction "
               "policy lives in LookoutClient.";
    }
    static constexpr const char* crashTitle = "Send crash and error reports";
    static constexpr const char* crashCaption =
        "Helps Quon fix bugs faster. Reports never include your voice, transcribed text, AI keys, or file paths "
        "under your home folder. You can turn this off any time.";
    static constexpr const char* crashNote =
        "Turning this on takes effect the next time you launch Parlowen. Turning it off takes effect right away.";
    static constexpr const char* moreHeader = "More";
    static constexpr const char* privacyPolicyLink = "Read the full privacy policy";
    static constexpr const char* privacyQuestionLink = "Ask a privacy question";
};

class PrivacyTabModel {
public:
    struct Dependencies {
        PreferencesStore& preferences;
        const KeychainStore& keychain;
        platform::Workspace& workspace;
        platform::Executor& main;
        // Stops the crash and error reporter now (LookoutClient::stop).
        std::function<void()> stopCrashReporter;
        ProductLinks links = {};
        // The recogniser dictation uses while the tab is built.
        RecognizerInUse recognizer = {};
    };

    explicit PrivacyTabModel(Dependencies dependencies);
    ~PrivacyTabModel();
    PrivacyTabModel(const PrivacyTabModel&) = delete;
    PrivacyTabModel& operator=(const PrivacyTabModel&) = delete;

    PreferencesStore& preferences() const { return deps_.preferences; }
    const ProductLinks& links() const { return deps_.links; }
    const RecognizerInUse& recognizer() const { return deps_.recognizer; }

    // The tab came on screen: the keychain is asked again. The crash-report
    // switch's side effect holds from the first appearance on.
    void appear();

    KeychainSummary keychainSummary() const { return summary_.get(); }
    platform::Stream<KeychainSummary> keychainSummaryStream() const { return summary_.stream(); }

    void openKeychainAccess();
    void openPrivacyPolicy();
    void askPrivacyQuestion();

private:
    // The keychain is passed in: the task may start after the tab is gone.
    static platform::Task<void> refresh(const KeychainStore& keychain, PrivacyTabModel* self,
                                        std::weak_ptr<void> alive);

    Dependencies deps_;
    platform::Observable<KeychainSummary> summary_{KeychainSummary{}};
    platform::SubscriptionSet subscriptions_;
    bool observing_ = false;
    platform::Lifetime lifetime_;
};

}  // namespace parlowen
