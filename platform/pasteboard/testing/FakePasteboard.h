#pragma once

// Test double of the pasteboard. A test plays "another program" with
// writeAsAnotherClient() and makes an owner that cannot deliver a type with
// failDataFor().

#include <map>
#include <set>

#include "platform/pasteboard/Pasteboard.h"

namespace platform {

class FakePasteboard : public Pasteboard {
public:
    std::int64_t changeCount() const override { return changeCount_; }
    std::size_t itemCount() const override { return items_.size(); }
    std::vector<std::string> types(std::size_t item) const override;
    std::optional<Bytes> data(std::size_t item, std::string_view type) const override;
    std::optional<std::string> string(std::string_view type = pasteboard_type::plainText) const override;

    std::int64_t clearContents() override;
    void writeObjects(const std::vector<PasteboardItem>& items) override;
    void setData(const Bytes& data, std::string_view type) override;

    // Another program takes the pasteboard and leaves `items` there.
    void writeAsAnotherClient(std::vector<PasteboardItem> items);
    void writeStringAsAnotherClient(std::string_view text);
    // From now on data() gives nothing for `type`, though items still declare it.
    void failDataFor(std::string type);

    // From now on the owner learns of each read of its text by another
    // program, as on Wayland's data-control clipboard (by default it does
    // not, as on X11).
    void tellReads(bool tell) { tellsReads_ = tell; }
    std::optional<TextReads> ownTextReads() const override;
    std::vector<TextRead> ownTextReadsAfter(std::int64_t after) const override;
    // Another program reads the plain text, as its paste does; the desktop
    // names `readers` as the one that asked (none: it cannot tell), and on
    // X11 its client `x11Client` (0: not on X11).
    std::optional<std::string> readAsAnotherClient(std::vector<pid_t> readers = {}, std::uint64_t x11Client = 0);
    // The same read in two steps: asked now, and the text handed over at the
    // finish, delivered if it is still ours then.
    std::int64_t askReadAsAnotherClient(std::vector<pid_t> readers = {}, std::uint64_t x11Client = 0);
    std::optional<std::string> finishRead(std::int64_t request);

    // From now on (until called with none) the desktop keeps us from the
    // pasteboard for `reason`: our writes are dropped, as a compositor does.
    void refuseAccess(std::optional<std::string> reason) { refusal_ = std::move(reason); }
    std::optional<std::string> accessRefusal() const override { return refusal_; }

    // From now on (with tellReads) the owner answers each reader itself, as
    // on X11, and so can lend our text (see Pasteboard::lend):
    // readAsAnotherClient() then gives a read the borrower accepts the lent
    // contents, and every other the contents.
    void answerEachReader(bool answer) { answersEachReader_ = answer; }
    bool lend(const std::vector<PasteboardItem>& items, Borrower borrower) override;
    void endLoan() override;
    bool lending() const { return loan_.has_value(); }
    std::int64_t borrowersRequests() const override { return borrowersRequests_; }
    // Another program asks for the list of types, as a browser does between
    // its reads; only the borrower's ask is counted, and only while lent.
    void askTypesAsAnotherClient(std::vector<pid_t> readers = {}, std::uint64_t x11Client = 0);
    // How many times a loan's end announced the contents as new.
    int loansEnded() const { return loansEnded_; }

    // From now on the desktop tells the user's acts (as on X11); userActs()
    // plays one: the watcher is called once, as the desktop would before
    // any read in answer to it.
    void tellActs(bool tell) { tellsActs_ = tell; }
    bool watchUsersNextAct(std::function<void()> act) override;
    bool watchingActs() const { return static_cast<bool>(act_); }
    void userActs();

    // What the pasteboard holds, failing types included.
    const std::vector<PasteboardItem>& contents() const { return items_; }

    // Another double that stands for the PRIMARY selection (none by default).
    Pasteboard* primarySelection() override { return primary_; }
    void setPrimarySelection(FakePasteboard* primary) { primary_ = primary; }
    FakePasteboard* fakePrimarySelection() const { return primary_; }

private:
    void takeOverIfNeeded();
    PasteboardItem& firstItem();

    std::vector<PasteboardItem> items_;
    std::set<std::string, std::less<>> failing_;
    std::int64_t changeCount_ = 0;
    bool owned_ = false;  // we cleared, and no other program wrote since
    FakePasteboard* primary_ = nullptr;
    std::optional<std::string> refusal_;
    bool tellsReads_ = false;
    TextReadLog reads_;
    // Each read not yet finished: the change count and the text when asked.
    std::map<std::int64_t, std::pair<std::int64_t, std::string>> readsAsked_;
    struct Loan {
        std::vector<PasteboardItem> lent;  // what the borrower still gets
        Borrower borrower;
    };
    std::optional<Loan> loan_;
    std::int64_t borrowersRequests_ = 0;
    bool answersEachReader_ = false;
    int loansEnded_ = 0;
    bool tellsActs_ = false;
    std::function<void()> act_;
};

}  // namespace platform
