/*
 * Tests the notepad's rewrite feature, where tone chips and agents send the displayed text to a
 * language model and replace it with the answer. Depending on the clean-up model preference and
 * whether the request is a tone or an agent, it goes either to a Claude HTTP endpoint or to the
 * on-device model. The fixture queues fake HTTP answers, reads back the model named in each
 * request body, and starts rewrites by looking up built-in tones or agents by id. The cases cover
 * routing, skipped requests, superseded requests, failures, cancellation on close, stale answers,
 * and the recogniser restarting after a rewrite is accepted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Parlowen/notepad/testing/NotepadFixture.h"
#include "Parlowen/notepad/Tones.h"

namespace parlowen {
namespace {

using namespace notepadtest;
using platform::FakeHttpAnswer;
using platform::LogLevel;
using platform::FakeReply;

class NotepadRewrite : public NotepadFixture {
protected:
    // Queues a 200 reply for a POST to the Claude URL. The delay holds the reply back in fake
    // time, which lets tests overlap a rewrite with another chip, an edit or a close.
    void claudeAnswers(const std::string& answer, platform::Duration delay = {}) {
        FakeHttpAnswer a = FakeHttpAnswer::text(200, claudeAnswer(answer));
        a.delay = delay;
        http.answerOnce("POST", kClaudeUrl, std::move(a));
    }
    std::string requestedModel(std::size_t index) const {
        auto requests = http.requests();
        if (index >= requests.size()) return "<none>";
        return nlohmann::json::parse(platform::toString(requests[index].body)).value("model", "<no model>");
    }
    // An unknown id calls nothing. Running until idle starts the rewrite, but a delayed answer
    // still waits for main.advance.
    void tone(const std::string& id = "email") {
        for (const auto& t : builtInTones())
            if (t.id == id) notepad->rewrite(false, fullSystemPrompt(t), "tone:" + t.id);
        main.runUntilIdle();
    }
    // Agents pass their own system prompt with isAgent true; tones pass fullSystemPrompt of the
    // tone with isAgent false.
    void agent(const std::string& id = "summarize") {
        for (const auto& a : builtInAgents())
            if (a.id == id) notepad->rewrite(true, a.systemPrompt, "agent:" + a.id);
        main.runUntilIdle();
    }
};

TEST_F(NotepadRewrite, RoutesEachKindToTheClientItsModelSelects) {
    struct Row {
        CleanUpModel model;
        bool isAgent;
        std::string claudeModel;  // empty: the on-device model
    };
    // With either Claude choice, tones go to the Haiku model and only agents use the chosen model;
    // Apple Intelligence keeps both kinds on the device.
    const Row rows[] = {
        {CleanUpModel::sonnet46, false, "claude-haiku-4-5-20251001"},
        {CleanUpModel::sonnet46, true, "claude-sonnet-4-6"},
        {CleanUpModel::opus47, false, "claude-haiku-4-5-20251001"},
        {CleanUpModel::opus47, true, "claude-opus-4-7"},
        {CleanUpModel::appleIntelligence, false, ""},
        {CleanUpModel::appleIntelligence, true, ""},
    };
    notepad->openWithSeedText("draft text");
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.model)) + (row.isAgent ? " agent" : " tone"));
        prefs.cleanUpModel.set(row.model);
        // Resetting the text keeps the previous row's answer from being the input to this row's
        // rewrite.
        notepad->setDisplayedText("draft text");
        // These counts are taken before the rewrite, so requestedModel(before) reads this row's
        // request and the deltas check only this row.
        const std::size_t before = http.requestCount();
        const std::size_t onDeviceBefore = languageModel.calls().size();
        if (row.claudeModel.empty())
            languageModel.replyNext(FakeReply::text("Rewritten on the device."));
        else
            claudeAnswers("Rewritten by Claude.");
        row.isAgent ? agent() : tone();
        if (row.claudeModel.empty()) {
            EXPECT_EQ(http.requestCount(), before);
            EXPECT_EQ(languageModel.calls().size(), onDeviceBefore + 1);
            EXPECT_EQ(text(), "Rewritten on the device.");
        } else {
            EXPECT_EQ(requestedModel(before), row.claudeModel);
            EXPECT_EQ(languageModel.calls().size(), onDeviceBefore);
            EXPECT_EQ(text(), "Rewritten by Claude.");
        }
        EXPECT_FALSE(polishing());
    }
}

TEST_F(NotepadRewrite, NothingForAnEmptyTextOrWithRefinementOffAndASkipWithoutAClient) {
    notepad->openWithSeedText("");
    // Logs are cleared so the empty "notepad" category proves that neither the empty text nor the
    // disabled refinement produced any output.
    logs->clear();
    tone();
    prefs.aiRefinementEnabled.set(false);
    notepad->setDisplayedText("text");
    logs->clear();
    agent();
    EXPECT_EQ(http.requestCount(), 0u);
    EXPECT_TRUE(logs->linesOfCategory("notepad").empty());
    EXPECT_FALSE(polishing());

    prefs.aiRefinementEnabled.set(true);
    prefs.cleanUpModel.set(CleanUpModel::appleIntelligence);
    // A model that is not ready leaves no client for apple-intelligence, so the rewrite is skipped
    // with an error log and the text stays as it was.
    languageModel.setAvailability(platform::LanguageModelAvailability::modelNotReady);
    tone("casual");
    EXPECT_TRUE(logs->contains("notepad rewrite skipped (tone:casual): no client for apple-intelligence", LogLevel::error));
    EXPECT_FALSE(polishing());
    EXPECT_EQ(text(), "text");
}

// The first answer is due at 2 s and the second at 2.5 s. After 3.5 s only "SECOND" shows, so the
// first answer was dropped, not overwritten.
TEST_F(NotepadRewrite, OfTwoQuickChipsOnlyTheSecondAnswerLands) {
    prefs.cleanUpModel.set(CleanUpModel::sonnet46);
    notepad->openWithSeedText("hey can we meet tomorrow");
    claudeAnswers("FIRST", 2s);
    claudeAnswers("SECOND", 2s);
    tone("email");
    main.advance(500ms);
    tone("slack");
    EXPECT_TRUE(polishing());
    main.advance(3s);
    EXPECT_EQ(text(), "SECOND");
    EXPECT_FALSE(polishing());
    ASSERT_EQ(http.requestCount(), 2u);
}

TEST_F(NotepadRewrite, AFailureIsLoggedAndKeepsTheText) {
    prefs.cleanUpModel.set(CleanUpModel::opus47);
    notepad->openWithSeedText("keep me");
    http.answerOnce("POST", kClaudeUrl, FakeHttpAnswer::text(500, "{}"));
    agent("bulleted-list");
    main.advance(1s);
    EXPECT_EQ(text(), "keep me");
    EXPECT_FALSE(polishing());
    EXPECT_TRUE(logs->contains("notepad rewrite failed (agent:bulleted-list): ", LogLevel::error));
}

TEST_F(NotepadRewrite, CloseCancelsARunningRewrite) {
    prefs.cleanUpModel.set(CleanUpModel::sonnet46);
    notepad->openWithSeedText("draft");
    claudeAnswers("too late", 5s);
    tone();
    notepad->close();
    main.advance(10s);
    EXPECT_EQ(text(), "draft");
    EXPECT_FALSE(polishing());
    EXPECT_FALSE(logs->contains("notepad rewrite failed"));
}

// The edit does not cancel the request, but the answer was computed for "draft", so it is
// discarded when it arrives.
TEST_F(NotepadRewrite, AnAnswerForATextThatChangedMeanwhileIsDropped) {
    prefs.cleanUpModel.set(CleanUpModel::sonnet46);
    notepad->openWithSeedText("draft");
    claudeAnswers("Rewritten draft.", 2s);
    tone();
    type("draft plus what I typed meanwhile");  // a user edit does not cancel the rewrite
    main.advance(2s);
    EXPECT_EQ(text(), "draft plus what I typed meanwhile");
    EXPECT_FALSE(polishing());
    EXPECT_TRUE(logs->contains("notepad rewrite dropped (tone:email): the text changed while it ran"));
}

// Polishing is switched off so that only the rewrite changes the text. The accepted rewrite asks
// for exactly one new run, and later words of the same run land after the rewritten text.
TEST_F(NotepadRewrite, AnAcceptedRewriteWhileRecordingStartsTheRecogniserOver) {
    prefs.cleanUpModel.set(CleanUpModel::sonnet46);
    prefs.polishPunctuationEnabled.set(false);
    openRecording();
    say("we should meet");
    claudeAnswers("Shall we meet?", 300ms);
    tone();
    main.advance(300ms);
    EXPECT_EQ(text(), "Shall we meet?");
    EXPECT_EQ(engine().newRunsAsked, 1);
    EXPECT_TRUE(logs->contains("notepad: restarting engine accumulator (rewrite)"));
    say("we should meet tomorrow");  // the run's words after the rewritten ones follow it
    EXPECT_EQ(text(), "Shall we meet? tomorrow");
    pause();
    say("at noon");  // the new run carries only what was said after the pause
    EXPECT_EQ(text(), "Shall we meet? tomorrow at noon");
}

}  // namespace
}  // namespace parlowen
