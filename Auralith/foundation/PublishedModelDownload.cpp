#include "Auralith/foundation/PublishedModelDownload.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/foundation/AppLogger.h"
#include "platform/values/Files.h"

namespace auralith {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("PublishedModelDownload");
    return instance;
}

}  // namespace

std::optional<PublishedModel> publishedModel(const platform::Environment& environment, std::string_view id) {
    const auto* row = findPublishedModel(id);
    if (!row) return std::nullopt;
    PublishedModel model = *row;
    const auto pinsFile = environment.get("AURALITH_PUBLISHED_MODEL_PINS");
    if (!pinsFile || pinsFile->empty()) return model;
    auto bytes = platform::readFile(*pinsFile);
    const auto pins = bytes ? nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false) : nlohmann::json();
    if (!pins.is_object() || !pins.contains(model.id) || !pins[model.id].is_object()) {
        logger().error(fmt::format("No pins for {} in {}", model.id, *pinsFile));
        return model;
    }
    for (auto& file : model.files) {
        const auto& pin = pins[model.id].value(file.path, nlohmann::json());
        if (!pin.is_object() || !pin.value("size", nlohmann::json()).is_number_integer() ||
            !pin.value("sha256", nlohmann::json()).is_string())
            continue;
        file.size = pin["size"].get<std::int64_t>();
        file.sha256 = pin["sha256"].get<std::string>();
    }
    return model;
}

PublishedModelService::PublishedModelService(platform::HttpClient& http, platform::Executor& workers,
                                             platform::Environment env)
    : environment(std::move(env)),
      registry(environment),
      reporter(workers),
      downloads(http, registry, reporter),
      store(downloads, registry, PublishedModelStore::defaultRoot(environment)) {}

struct PublishedModelDownload::Core {
    Core(PublishedModelStore& s, PublishedModel m, platform::Executor& main, platform::Executor& workers)
        : store(s), model(std::move(m)), main(main), workers(workers) {}

    PublishedModelStore& store;
    const PublishedModel model;
    platform::Executor& main;
    platform::Executor& workers;
    platform::Observable<State> state;
    platform::Lifetime lifetime;

    mutable std::mutex mutex;
    std::optional<platform::JoinHandle<Ready>> running;
    bool cancelRequested = false;
    bool cancelledByUser = false;

    // The state is the main executor's.
    void report(State next) {
        main.post([state = this->state, alive = lifetime.weak(), next = std::move(next)]() mutable {
            if (!alive.expired() && state.get() != next) state.set(std::move(next));
        });
    }

    // Under the lock.
    platform::JoinHandle<Ready> startLocked(const std::shared_ptr<Core>& self) {
        if (!running) {
            cancelRequested = false;
            running = platform::spawn(workers, body(self));
        }
        return *running;
    }

    static platform::Task<Ready> body(std::shared_ptr<Core> self) {
        logger().info(fmt::format("Downloading {} ({})", self->model.id,
                                  megabytesText(static_cast<std::uint64_t>(self->model.downloadSize()))));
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
            logger().info(fmt::format("{} is downloaded", self->model.id));
            self->report({});
        } else if (ready.error().isCancellation()) {
            logger().info(fmt::format("The download of {} was {}", self->model.id, byUser ? "cancelled" : "stopped"));
            self->report({State::Phase::cancelled, {}, {}});
        } else {
            logger().error(fmt::format("The download of {} failed: {}", self->model.id, ready.error().description));
            self->report({State::Phase::failed, {}, ready.error().description});
        }
        co_return ready;
    }
};

PublishedModelDownload::PublishedModelDownload(PublishedModelStore& store, PublishedModel model,
                                               platform::Executor& main, platform::Executor& workers)
    : core_(std::make_shared<Core>(store, std::move(model), main, workers)) {}

PublishedModelDownload::~PublishedModelDownload() {
    core_->lifetime.end();
    std::lock_guard lock(core_->mutex);
    if (core_->running) core_->running->cancel();
}

const PublishedModel& PublishedModelDownload::model() const { return core_->model; }
PublishedModelStore& PublishedModelDownload::store() const { return core_->store; }
const platform::Observable<PublishedModelDownload::State>& PublishedModelDownload::state() const {
    return core_->state;
}

platform::Task<PublishedModelDownload::Ready> PublishedModelDownload::ready() {
    auto core = core_;
    if (auto done = core->store.ready(core->model)) co_return done;
    platform::JoinHandle<Ready> task;
    {
        std::lock_guard lock(core->mutex);
        task = core->startLocked(core);
    }
    co_return co_await task;
}

void PublishedModelDownload::start() {
    std::lock_guard lock(core_->mutex);
    (void)core_->startLocked(core_);
}

void PublishedModelDownload::cancel() {
    std::lock_guard lock(core_->mutex);
    if (!core_->running) return;
    core_->cancelRequested = true;
    core_->running->cancel();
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
