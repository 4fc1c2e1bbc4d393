#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "Auralith/diarization/DiarizerTimelineTypes.h"

namespace auralith {

// A speaker's finalized segments: a list that only grows for hours and is read
// whole from other threads. Full blocks of segments are sealed and shared, so a
// reader copies a few block pointers and the short tail under the speaker's
// lock and assembles its list after releasing it; the writer never waits for a
// long copy.
class DiarizerSegmentList {
public:
    static constexpr std::size_t kBlockSize = 64;

    // What a reader takes under the lock.
    struct Shared {
        std::vector<std::shared_ptr<const std::vector<DiarizerSegment>>> blocks;
        std::vector<DiarizerSegment> tail;

        std::vector<DiarizerSegment> toVector() const {
            std::vector<DiarizerSegment> out;
            out.reserve(blocks.size() * kBlockSize + tail.size());
            for (const auto& block : blocks) out.insert(out.end(), block->begin(), block->end());
            out.insert(out.end(), tail.begin(), tail.end());
            return out;
        }
    };

    DiarizerSegmentList() = default;
    explicit DiarizerSegmentList(std::vector<DiarizerSegment> segments) { assign(std::move(segments)); }

    std::size_t size() const { return blocks_.size() * kBlockSize + tail_.size(); }
    bool empty() const { return blocks_.empty() && tail_.empty(); }
    const DiarizerSegment* back() const {
        if (!tail_.empty()) return &tail_.back();
        return blocks_.empty() ? nullptr : &blocks_.back()->back();
    }

    void push_back(DiarizerSegment segment) {
        tail_.push_back(std::move(segment));
        if (tail_.size() == kBlockSize) {
            blocks_.push_back(std::make_shared<const std::vector<DiarizerSegment>>(std::move(tail_)));
            tail_ = {};
            tail_.reserve(kBlockSize);
        }
    }

    std::optional<DiarizerSegment> pop_back() {
        if (tail_.empty()) {
            if (blocks_.empty()) return std::nullopt;
            tail_ = *blocks_.back();  // the block may be shared with a reader: copy it
            blocks_.pop_back();
        }
        DiarizerSegment last = std::move(tail_.back());
        tail_.pop_back();
        return last;
    }

    void clear() {
        blocks_.clear();
        tail_.clear();
    }

    void assign(std::vector<DiarizerSegment> segments) {
        clear();
        for (auto& s : segments) push_back(std::move(s));
    }

    template <class F>
    void forEach(F&& f) const {
        for (const auto& block : blocks_)
            for (const auto& s : *block) f(s);
        for (const auto& s : tail_) f(s);
    }

    Shared shared() const { return Shared{blocks_, tail_}; }
    std::vector<DiarizerSegment> toVector() const { return shared().toVector(); }

private:
    std::vector<std::shared_ptr<const std::vector<DiarizerSegment>>> blocks_;
    std::vector<DiarizerSegment> tail_;
};

}  // namespace auralith
