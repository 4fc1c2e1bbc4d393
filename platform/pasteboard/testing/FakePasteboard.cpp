/*
 * Stands in for the pasteboard in tests, holding items in a vector with a change count that each
 * clear and each foreign write bumps, and an owned_ flag that makes our first write after another
 * program's clear the contents first. Another program's reads go through an ask and a finish: the
 * ask records the change count and text, and the finish logs the read as delivered only if the
 * count has not moved. A loan keeps the old items for the borrower while other readers see the new
 * ones. A refusal drops our writes but not another program's.
 */
#include "platform/pasteboard/testing/FakePasteboard.h"

#include <algorithm>
#include <utility>

namespace platform {

// An item index past the end gives an empty list rather than an error.
std::vector<std::string> FakePasteboard::types(std::size_t item) const {
    if (item >= items_.size()) return {};
    return items_[item].types();
}

std::optional<Bytes> FakePasteboard::data(std::size_t item, std::string_view type) const {
    // A type named by failDataFor gives nothing even when the item holds it, as an owner that
    // cannot deliver it would.
    if (item >= items_.size() || failing_.contains(type)) return std::nullopt;
    const Bytes* d = items_[item].data(type);
    if (!d) return std::nullopt;
    return *d;
}

std::optional<std::string> FakePasteboard::string(std::string_view type) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        // The first item declaring the type decides: if its data fails, the result is nullopt and
        // later items are not tried.
        if (!items_[i].data(type)) continue;
        auto d = data(i, type);
        if (!d) return std::nullopt;
        return std::string(d->begin(), d->end());
    }
    return std::nullopt;
}

std::int64_t FakePasteboard::clearContents() {
    // Under a refusal nothing is cleared and the count stays, so the caller sees no change.
    if (refusal_) return changeCount_;
    loan_.reset();  // new contents of ours: nothing stays lent
    items_.clear();
    owned_ = true;
    // The new count is returned, e.g. 4 before the clear gives 5.
    return ++changeCount_;
}

void FakePasteboard::takeOverIfNeeded() {
    // Only the first write after another program's write clears, so our own consecutive writes add
    // up.
    if (!owned_) clearContents();
}

PasteboardItem& FakePasteboard::firstItem() {
    if (items_.empty()) items_.emplace_back();
    return items_.front();
}

void FakePasteboard::writeObjects(const std::vector<PasteboardItem>& items) {
    if (refusal_) return;
    // An item without data cannot be put on a pasteboard.
    for (const auto& item : items) {
        if (item.entries.empty()) continue;
        // Clearing happens at the first item with data, so a write of only empty items leaves
        // another program's contents and the count as they were.
        takeOverIfNeeded();
        items_.push_back(item);
    }
}

void FakePasteboard::setData(const Bytes& data, std::string_view type) {
    if (refusal_) return;
    takeOverIfNeeded();
    // firstItem adds an item when none exists, so repeated setData calls with different types
    // collect on one item.
    firstItem().set(type, data);
}

void FakePasteboard::writeAsAnotherClient(std::vector<PasteboardItem> items) {
    loan_.reset();  // another owner serves every reader now
    items_ = std::move(items);
    owned_ = false;
    // No refusal check here: another program's writes still land while ours are refused.
    ++changeCount_;
}

void FakePasteboard::writeStringAsAnotherClient(std::string_view text) {
    PasteboardItem item;
    item.set(pasteboard_type::plainText, toBytes(text));
    writeAsAnotherClient({std::move(item)});
}

std::optional<Pasteboard::TextReads> FakePasteboard::ownTextReads() const {
    // nullopt tells the caller reads cannot be known, unlike zero reads.
    if (!tellsReads_) return std::nullopt;
    return reads_.counts();
}

std::vector<Pasteboard::TextRead> FakePasteboard::ownTextReadsAfter(std::int64_t after) const {
    if (!tellsReads_) return {};
    return reads_.after(after);
}

std::optional<std::string> FakePasteboard::readAsAnotherClient(std::vector<pid_t> readers, std::uint64_t x11Client) {
    // Asking and finishing at once leaves no room for the contents to change between them.
    return finishRead(askReadAsAnotherClient(std::move(readers), x11Client));
}

std::int64_t FakePasteboard::askReadAsAnotherClient(std::vector<pid_t> readers, std::uint64_t x11Client) {
    auto text = string();
    if (loan_) {
        // Only the borrower reads our text; the others the user's contents.
        if (!loan_->borrower({.readers = readers, .x11Client = x11Client})) return 0;
        ++borrowersRequests_;
        text.reset();
        // The borrower gets the first lent item's plain text; with none, text stays empty and no
        // read is recorded.
        for (const auto& item : loan_->lent)
            if (const Bytes* d = item.data(pasteboard_type::plainText)) {
                text = std::string(d->begin(), d->end());
                break;
            }
    }
    // Returns 0 without recording an ask, so finishRead logs nothing for it.
    if (!owned_ || !text) return 0;
    const std::int64_t request = reads_.ask(std::move(readers), x11Client);
    readsAsked_[request] = {changeCount_, std::move(*text)};
    return request;
}

std::optional<std::string> FakePasteboard::finishRead(std::int64_t request) {
    // Extracting removes the ask, so finishing the same request again falls back to the current
    // string.
    auto asked = readsAsked_.extract(request);
    if (asked.empty()) return string();
    // Contents changed since the ask (by anyone) spoil the read.
    if (asked.mapped().first == changeCount_) reads_.deliver(request);
    // A spoiled read still hands over the asked text, e.g. asked at count 3, another write makes
    // 4: text returned, no delivery logged.
    return std::move(asked.mapped().second);
}

void FakePasteboard::failDataFor(std::string type) { failing_.insert(std::move(type)); }

bool FakePasteboard::lend(const std::vector<PasteboardItem>& items, Borrower borrower) {
    // Lending needs reads told, each reader answered, our ownership and no refusal.
    if (!tellsReads_ || !answersEachReader_ || !owned_ || refusal_) return false;
    loan_ = Loan{.lent = std::move(items_), .borrower = std::move(borrower)};
    borrowersRequests_ = 0;
    items_.clear();
    for (const auto& item : items)
        if (!item.entries.empty()) items_.push_back(item);
    return true;
}

void FakePasteboard::askTypesAsAnotherClient(std::vector<pid_t> readers, std::uint64_t x11Client) {
    // Asks from non-borrowers, or while nothing is lent, count nothing.
    if (loan_ && loan_->borrower({.readers = std::move(readers), .x11Client = x11Client})) ++borrowersRequests_;
}

void FakePasteboard::endLoan() {
    // A second call without a loan is ignored, so loansEnded counts only loans that really ended.
    if (!loan_) return;
    loan_.reset();
    ++loansEnded_;
}

bool FakePasteboard::watchUsersNextAct(std::function<void()> act) {
    if (!tellsActs_) return false;
    act_ = std::move(act);
    return true;
}

void FakePasteboard::userActs() {
    // act_ is emptied before the call, so the watcher runs once and any watcher it sets during the
    // call is kept for the next act.
    if (auto act = std::exchange(act_, nullptr)) act();
}

}  // namespace platform
