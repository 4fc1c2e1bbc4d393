#include "Auralith/foundation/PublishedModelDownload.h"

#include <fmt/format.h>

#include "Auralith/foundation/AppLogger.h"

namespace auralith {

namespace {

const AppLogger& downloadLogger() {
    static const AppLogger instance("PublishedModelDownload");
    return instance;
}

}  // namespace

PublishedModelService::PublishedModelService(platform::HttpClient& http, platform::Executor& workers,
                                             platform::Environment env)
    : environment(std::move(env)),
      registry(environment),
      reporter(workers),
      downloads(http, registry, reporter, {PublishedModelStore::stallSeconds(environment)}),
      store(downloads, registry, PublishedModelStore::defaultRoot(environment)) {}

struct PublishedModelDownload::Core {
    Core(PublishedModelStore& s, PublishedModel m, platform::Executor& main, platform::Executor& workers)
        : store(s), model(std::move(m)), main(main), workers(workers) {}

    PublishedModelStore& store;
    const PublishedModel model;
    platform::Executor& main;
    platform::Executor& workers;
    platform::Observable<State> state;
    platform::Signal<int> changed;
    platform::Lifetime lifetime;

    // One download for everyone waiting for it. Each waiter copies its
    // outcome: awaiting a task hands its result to one waiter only.
    struct Run {
        platform::JoinHandle<void> task;
        std::shared_ptr<std::optional<Ready>> outcome;
    };
    mutable std::mutex mutex;
    std::optional<Run> running;
    bool cancelRequested = false;
    bool cancelledByUser = false;

    // The state is the main executor's.
    void report(State next) {
        main.post([state = this->state, changed = this->changed, alive = lifetime.weak(),
                   next = std::move(next)]() mutable {
            if (alive.expired() || state.get() == next) return;
            state.set(std::move(next));
            changed.send(0);
        });
    }

    // Under the lock.
    Run startLocked(const std::shared_ptr<Core>& self) {
        if (!running) {
            cancelRequested = false;
            auto outcome = std::make_shared<std::optional<Ready>>();
            running = Run{platform::spawn(workers, body(self, outcome)), outcome};
        }
        return *running;
    }

    static platform::Task<void> body(std::shared_ptr<Core> self, std::shared_ptr<std::optional<Ready>> outcome) {
        downloadLogger().info(fmt::format("Downloading {} ({})", self->model.id, self->model.downloadSizeText()));
        self->report({State::Phase::downloading, {0, self->model.downloadSize(), ""}, {}});
        int lastPercent = -1;
        Core* core = self.get();
        Ready ready = co_await self->store.download(self->model, [core, &lastPercent](const PublishedModelProgress& p) {
            // Whole per cent is all anyone shows.
            if (p.percent() == lastPercent) return;
            lastPercent = p.percent();
            core->report({State::Phase::downloading, p, {}});
        });
        bool byUser = false;
        {
            std::lock_guard lock(self->mutex);
            byUser = std::exchange(self->cancelRequested, false);
            self->cancelledByUser = byUser && !ready && ready.error().isCancellation();
            self->running.reset();
        }
        if (ready) {
            downloadLogger().info(fmt::format("{} is downloaded", self->model.id));
            self->report({});
        } else if (ready.error().isCancellation()) {
            downloadLogger().info(fmt::format("The download of {} was {}", self->model.id, byUser ? "cancelled" : "stopped"));
            self->report({State::Phase::cancelled, {}, {}});
        } else {
            downloadLogger().error(fmt::format("The download of {} failed: {}", self->model.id, ready.error().description));
            self->report({State::Phase::failed, {}, ready.error().description});
        }
        *outcome = std::move(ready);
    }
};

PublishedModelDownload::PublishedModelDownload(PublishedModelStore& store, PublishedModel model,
                                               platform::Executor& main, platform::Executor& workers)
    : core_(std::make_shared<Core>(store, std::move(model), main, workers)) {}

PublishedModelDownload::~PublishedModelDownload() {
    core_->lifetime.end();
    std::lock_guard lock(core_->mutex);
    if (core_->running) core_->running->task.cancel();
}

const PublishedModel& PublishedModelDownload::model() const { return core_->model; }
PublishedModelStore& PublishedModelDownload::store() const { return core_->store; }
const platform::Observable<PublishedModelDownload::State>& PublishedModelDownload::state() const {
    return core_->state;
}
const platform::Signal<int>& PublishedModelDownload::changed() const { return core_->changed; }

platform::Task<PublishedModelDownload::Ready> PublishedModelDownload::ready() {
    auto core = core_;
    if (auto done = core->store.ready(core->model)) co_return done;
    Core::Run run;
    {
        std::lock_guard lock(core->mutex);
        run = core->startLocked(core);
    }
    co_await run.task;
    if (!*run.outcome) co_return platform::fail(platform::Error::cancelled());
    co_return **run.outcome;
}

void PublishedModelDownload::start() {
    std::lock_guard lock(core_->mutex);
    (void)core_->startLocked(core_);
}

void PublishedModelDownload::cancel() {
    std::lock_guard lock(core_->mutex);
    if (!core_->running) return;
    core_->cancelRequested = true;
    core_->running->task.cancel();
}

bool PublishedModelDownload::isDownloading() const {
    std::lock_guard lock(core_->mutex);
    return core_->running.has_value();
}

bool PublishedModelDownload::cancelledByUser() const {
    std::lock_guard lock(core_->mutex);
    return core_->cancelledByUser;
}

}  // namespace auralith
