/*
 * Maps enumeration cases to the fixed English strings the interface shows: voice labels, each
 * voice command's spoken phrase, title and description, and the display names of the clean-up
 * models.
 */
#include "Parlowen/model/CleanUpModel.h"
#include "Parlowen/model/ReadAloudEngineKind.h"
#include "Parlowen/model/VoiceCommand.h"

namespace parlowen {

std::string_view displayLabel(OpenAITTSVoice voice) {
    switch (voice) {
        case OpenAITTSVoice::alloy: return "Alloy — balanced, neutral";
        case OpenAITTSVoice::echo: return "Echo — warm, conversational";
        case OpenAITTSVoice::fable: return "Fable — expressive, British";
        case OpenAITTSVoice::onyx: return "Onyx — deep, authoritative";
        case OpenAITTSVoice::nova: return "Nova — bright, friendly";
        case OpenAITTSVoice::shimmer: return "Shimmer — soft, calm";
        case OpenAITTSVoice::ash: return "Ash — steady, neutral";
        case OpenAITTSVoice::ballad: return "Ballad — measured, narrative";
        case OpenAITTSVoice::coral: return "Coral — warm, animated";
        case OpenAITTSVoice::sage: return "Sage — calm, deliberate";
        case OpenAITTSVoice::verse: return "Verse — expressive, dynamic";
    }
    // Reached only for a value outside the declared cases; the caller gets an empty view.
    return {};
}

std::string_view spokenPhrase(VoiceCommand command) {
    // A two-way choice, here and in `title` and `description`: any value other than `scratchThat`
    // gets the delete-that strings.
    return command == VoiceCommand::scratchThat ? "scratch that" : "delete that";
}

std::string_view title(VoiceCommand command) {
    return command == VoiceCommand::scratchThat ? "“Scratch that”" : "“Delete that”";
}

std::string_view description(VoiceCommand command) {
    return command == VoiceCommand::scratchThat ? "Deletes the previous sentence." : "Deletes the previous word.";
}

std::string_view displayName(CleanUpModel model) {
    switch (model) {
        case CleanUpModel::appleIntelligence: return "Apple Intelligence";
        case CleanUpModel::sonnet46: return "Claude Sonnet 4.6";
        case CleanUpModel::opus47: return "Claude Opus 4.7";
    }
    return {};
}

}  // namespace parlowen
