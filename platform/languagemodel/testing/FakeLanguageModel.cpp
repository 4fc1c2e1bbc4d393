/*
 * Backs FakeLanguageModel with one shared State that every session it makes points to. Scripting,
 * availability and the records therefore reach all sessions under one mutex. A session's respond()
 * takes the next scripted reply (or the default) and records the call as running in one locked
 * step. The returned task then waits out the reply's delay on the caller's executor and marks the
 * call answered, failed or cancelled. The accessors hand the tests copies of the records.
 */
#include "platform/languagemodel/testing/FakeLanguageModel.h"

#include <utility>

namespace platform {

FakeReply FakeReply::text(std::string answer, Duration delay) {
    FakeReply r;
    r.answer = std::move(answer);
    r.delay = delay;
    return r;
}

FakeReply FakeReply::failure(Error error, Duration delay) {
    FakeReply r;
    r.error = std::move(error);
    r.delay = delay;
    return r;
}

struct FakeLanguageModel::State {
    mutable std::mutex mutex;
    LanguageModelAvailability availability = LanguageModelAvailability::available;
    std::deque<FakeReply> script;
    // Until setDefaultReply() is called, a prompt after the script runs out fails with a
    // generation error.
    FakeReply defaultReply = FakeReply::failure(toError(LanguageModelError::generation, "no reply scripted"));
    std::size_t queries = 0;
    std::vector<std::string> sessions;
    std::vector<Call> calls;

    // Taking the reply and recording the call happen under one lock, so each call is paired with
    // its reply. The returned index lets finish() update that same call later, after more calls
    // have been appended.
    std::pair<std::size_t, FakeReply> begin(const std::string& instructions, std::string prompt) {
        std::lock_guard lock(mutex);
        // A copy, so the default can serve every prompt once the script is empty.
        FakeReply reply = defaultReply;
        if (!script.empty()) {
            reply = std::move(script.front());
            script.pop_front();
        }
        calls.push_back({instructions, std::move(prompt), Outcome::running});
        return {calls.size() - 1, std::move(reply)};
    }
    void finish(std::size_t index, Outcome outcome) {
        std::lock_guard lock(mutex);
        calls[index].outcome = outcome;
    }
};

namespace {

using State = FakeLanguageModel::State;
using Outcome = FakeLanguageModel::Outcome;

// Run as a separate task, so its sleep has no link to the caller's stop token.
Task<Status> sleepRegardless(Duration delay) { co_return co_await sleepFor(delay); }

Task<Result<std::string>> reply(std::shared_ptr<State> state, std::size_t index, FakeReply script) {
    if (script.ignoresCancellation) {
        // A task of its own, with no link to ours, so our stop request cannot end the wait.
        if (script.delay > Duration::zero()) {
            // Spawned on the caller's own executor, so the sleep still ends when the test advances
            // virtual time.
            Executor& executor = co_await currentExecutor();
            (void)co_await spawn(executor, sleepRegardless(script.delay));
        }
    } else {
        Status slept = ok();
        if (script.delay > Duration::zero()) {
            // The sleep ends early with a failed status on a stop request.
            slept = co_await sleepFor(script.delay);
        } else if ((co_await currentStopToken()).stop_requested()) {
            slept = fail(Error::cancelled());
        }
        if (!slept) {
            state->finish(index, Outcome::cancelled);
            co_return fail(slept.error());
        }
    }
    // Checked only after the wait, so a reply that ignores cancellation still ends failed or
    // answered, never cancelled.
    if (script.error) {
        state->finish(index, Outcome::failed);
        co_return fail(*script.error);
    }
    state->finish(index, Outcome::answered);
    // A reply with neither answer nor error answers with an empty string.
    co_return script.answer.value_or("");
}

class FakeSession final : public LanguageModelSession {
public:
    FakeSession(std::shared_ptr<State> state, std::string instructions)
        : state_(std::move(state)), instructions_(std::move(instructions)) {}

    Task<Result<std::string>> respond(std::string prompt) override {
        // begin() runs in respond() itself, so the script is consumed in call order, whenever the
        // task later runs.
        auto [index, script] = state_->begin(instructions_, std::move(prompt));
        return reply(state_, index, std::move(script));
    }

private:
    std::shared_ptr<State> state_;
    std::string instructions_;
};

}  // namespace

FakeLanguageModel::FakeLanguageModel() : state_(std::make_shared<State>()) {}
FakeLanguageModel::~FakeLanguageModel() = default;

void FakeLanguageModel::setAvailability(LanguageModelAvailability availability) {
    std::lock_guard lock(state_->mutex);
    state_->availability = availability;
}

void FakeLanguageModel::replyNext(FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(reply));
}

void FakeLanguageModel::setDefaultReply(FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->defaultReply = std::move(reply);
}

LanguageModelAvailability FakeLanguageModel::availability() const {
    std::lock_guard lock(state_->mutex);
    // The count changes in a const method because it lives in the pointed-to State.
    ++state_->queries;
    return state_->availability;
}

std::shared_ptr<LanguageModelSession> FakeLanguageModel::makeSession(std::string instructions) {
    {
        std::lock_guard lock(state_->mutex);
        // Recorded under the lock before the session exists; the instructions are copied here and
        // then moved into the session.
        state_->sessions.push_back(instructions);
    }
    return std::make_shared<FakeSession>(state_, std::move(instructions));
}

std::size_t FakeLanguageModel::availabilityQueries() const {
    std::lock_guard lock(state_->mutex);
    return state_->queries;
}

std::vector<std::string> FakeLanguageModel::sessionInstructions() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions;
}

std::vector<FakeLanguageModel::Call> FakeLanguageModel::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

}  // namespace platform
