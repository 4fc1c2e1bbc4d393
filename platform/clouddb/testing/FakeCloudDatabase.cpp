/*
 * Serves the cloud database's save, delete, fetch and query calls from an in-memory map of records
 * guarded by one mutex. Each operation first logs a Call under the lock. It then releases the lock
 * to sleep the scripted latency, takes one queued whole-operation failure if any, and only then
 * reads or changes the store under the lock again. Record failures set through failRecord are
 * checked record by record, so one batch can mix failed and successful results. The scripting and
 * inspection methods share the same mutex and state.
 */
#include "platform/clouddb/testing/FakeCloudDatabase.h"

#include "platform/clouddb/CloudQueryRules.h"

#include <algorithm>

namespace platform {

// The latency is copied under the lock and slept outside it, so a long sleep never holds the mutex
// that scripting and other operations need. A zero or negative latency returns without sleeping.
Task<Status> FakeCloudDatabase::wait() {
    Duration latency;
    {
        std::lock_guard lock(mutex_);
        latency = latency_;
    }
    if (latency <= Duration::zero()) co_return ok();
    co_return co_await sleepFor(latency);
}

// Pops the oldest error queued by failNext for this kind, so two failNext calls fail the next two
// such operations in order. operator[] creates an empty queue for a kind never scripted, and that
// queue yields nothing.
std::optional<Error> FakeCloudDatabase::takeFailure(Operation operation) {
    std::lock_guard lock(mutex_);
    auto& queue = operationFailures_[operation];
    if (queue.empty()) return std::nullopt;
    Error e = std::move(queue.front());
    queue.pop_front();
    return e;
}

// The caller must already hold mutex_. The error is returned as a copy and stays in the map, so
// the record keeps failing on every later call.
std::optional<Error> FakeCloudDatabase::recordFailureLocked(const std::string& recordName) const {
    auto it = recordFailures_.find(recordName);
    if (it == recordFailures_.end()) return std::nullopt;
    return it->second;
}

Task<Result<std::vector<CloudRecordResult>>> FakeCloudDatabase::saveRecords(std::vector<CloudRecord> records) {
    {
        std::lock_guard lock(mutex_);
        // Logged before the wait and the failure check, so calls() also lists operations that are
        // then cancelled or fail.
        Call call{Operation::save, {}, std::nullopt, std::nullopt, std::nullopt, 0};
        for (const auto& r : records) call.recordNames.push_back(r.recordName());
        calls_.push_back(std::move(call));
    }
    if (auto waited = co_await wait(); !waited) co_return fail(waited.error());
    // A whole-operation failure is taken after the latency and before the store is touched, so a
    // failed save stores nothing.
    if (auto e = takeFailure(Operation::save)) co_return fail(*e);

    std::vector<CloudRecordResult> results;
    // This lock is held until co_return, and no co_await follows it, so it is never held across a
    // suspension.
    std::lock_guard lock(mutex_);
    for (auto& record : records) {
        const CloudRecordID id = record.recordID();
        // A scripted record failure wins over every other check and leaves only that record
        // unsaved; the rest of the batch goes on.
        if (auto e = recordFailureLocked(id.recordName)) {
            results.push_back({id, fail(*e)});
            continue;
        }
        if (auto key = missingAssetKey(record)) {
            results.push_back({id, fail(assetFileNotFoundError(*key))});
            continue;
        }
        auto it = records_.find(id);
        // A new record, or one whose type differs from the stored copy, replaces it whole. A save
        // of the same type merges field by field, so stored keys absent from the saved record
        // survive: stored {state, text} plus saved {state} keeps the old text and the new state.
        if (it == records_.end() || it->second.recordType() != record.recordType()) {
            it = records_.insert_or_assign(id, record).first;
        } else {
            for (const auto& [key, value] : record.values()) it->second.set(key, value);
        }
        // The result carries the stored record after the merge, not the record passed in.
        results.push_back({id, it->second});
    }
    co_return results;
}

Task<Status> FakeCloudDatabase::deleteRecord(CloudRecordID recordID) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({Operation::deleteRecord, {recordID.recordName}, std::nullopt, std::nullopt, std::nullopt, 0});
    }
    if (auto waited = co_await wait(); !waited) co_return fail(waited.error());
    if (auto e = takeFailure(Operation::deleteRecord)) co_return fail(*e);
    std::lock_guard lock(mutex_);
    // erase returns the count removed, and 0 means the ID was not stored. Deleting the same record
    // twice therefore fails the second time with unknownItem.
    if (records_.erase(recordID) == 0) co_return fail(cloudError(CloudErrorCode::unknownItem));
    co_return ok();
}

Task<Result<std::vector<CloudRecordResult>>> FakeCloudDatabase::fetchRecords(
    std::vector<CloudRecordID> recordIDs, std::optional<std::vector<std::string>> desiredKeys) {
    {
        std::lock_guard lock(mutex_);
        Call call{Operation::fetch, {}, desiredKeys, std::nullopt, std::nullopt, 0};
        for (const auto& id : recordIDs) call.recordNames.push_back(id.recordName);
        calls_.push_back(std::move(call));
    }
    if (auto waited = co_await wait(); !waited) co_return fail(waited.error());
    if (auto e = takeFailure(Operation::fetch)) co_return fail(*e);

    std::vector<CloudRecordResult> results;
    std::lock_guard lock(mutex_);
    for (const auto& id : recordIDs) {
        // The scripted failure is checked before existence, so it is reported even for a record
        // that is not stored.
        if (auto e = recordFailureLocked(id.recordName)) {
            results.push_back({id, fail(*e)});
            continue;
        }
        auto it = records_.find(id);
        // A missing record fails only its own entry, and the other IDs are still fetched.
        if (it == records_.end())
            results.push_back({id, fail(cloudError(CloudErrorCode::unknownItem))});
        else
            results.push_back({id, projectRecord(it->second, desiredKeys)});
    }
    co_return results;
}

Task<Result<CloudQueryResult>> FakeCloudDatabase::queryRecords(CloudQuery query, std::optional<CloudZoneID> zone,
                                                                   std::optional<std::vector<std::string>> desiredKeys,
                                                                   std::size_t resultsLimit) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({Operation::query, {}, desiredKeys, query, zone, resultsLimit});
    }
    if (auto waited = co_await wait(); !waited) co_return fail(waited.error());
    if (auto e = takeFailure(Operation::query)) co_return fail(*e);

    std::lock_guard lock(mutex_);
    // When no zone is given, the query runs against the default zone.
    const CloudZoneID inZone = zone.value_or(CloudZoneID::defaultZone());
    std::vector<const CloudRecord*> found;
    for (const auto& [id, record] : records_)
        if (recordMatches(record, query, inZone)) found.push_back(&record);
    // stable_sort keeps the map's ID order among records that the sort descriptors rank equal, so
    // ties come out the same way on every call.
    std::stable_sort(found.begin(), found.end(), [&](const CloudRecord* a, const CloudRecord* b) {
        return recordSortsBefore(*a, *b, query.sortDescriptors);
    });

    // Example: with 150 matches and a limit of 100, the first 100 sorted records are returned and
    // moreComing is true. With exactly 100 matches, moreComing is false.
    const std::size_t limit = queryBatchLimit(batchSize_, resultsLimit);
    CloudQueryResult out;
    out.moreComing = found.size() > limit;
    if (found.size() > limit) found.resize(limit);
    for (const CloudRecord* r : found) {
        // Record failures are checked only after the cut, so a failing record still takes a slot
        // in the batch.
        if (auto e = recordFailureLocked(r->recordName()))
            out.matchResults.push_back({r->recordID(), fail(*e)});
        else
            out.matchResults.push_back({r->recordID(), projectRecord(*r, desiredKeys)});
    }
    co_return out;
}

void FakeCloudDatabase::setLatency(Duration latency) {
    std::lock_guard lock(mutex_);
    latency_ = latency;
}

void FakeCloudDatabase::failNext(Operation operation, Error error) {
    std::lock_guard lock(mutex_);
    operationFailures_[operation].push_back(std::move(error));
}

void FakeCloudDatabase::failRecord(const std::string& recordName, Error error) {
    std::lock_guard lock(mutex_);
    recordFailures_.insert_or_assign(recordName, std::move(error));
}

void FakeCloudDatabase::setBatchSize(std::size_t size) {
    std::lock_guard lock(mutex_);
    // A size of 0 is stored as 1.
    batchSize_ = std::max<std::size_t>(size, 1);
}

// Replaces any record with the same ID whole. It logs no call and skips the latency and scripted
// failures.
void FakeCloudDatabase::insert(CloudRecord record) {
    std::lock_guard lock(mutex_);
    CloudRecordID id = record.recordID();
    records_.insert_or_assign(std::move(id), std::move(record));
}

// Returns a copy, so a test can inspect it while operations keep running.
std::vector<FakeCloudDatabase::Call> FakeCloudDatabase::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<CloudRecord> FakeCloudDatabase::stored(const CloudRecordID& recordID) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(recordID);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

std::vector<CloudRecord> FakeCloudDatabase::storedRecords() const {
    std::lock_guard lock(mutex_);
    std::vector<CloudRecord> out;
    // Records come out in the map's ID order.
    for (const auto& [id, r] : records_) out.push_back(r);
    return out;
}

}  // namespace platform
