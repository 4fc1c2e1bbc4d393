#pragma once

// The four-state hidden-Markov segmenter that cuts runs of Chinese characters
// the phrase dictionary does not cover into words, and its three little-endian
// table files ("jieba_hmm_start.bin", "jieba_hmm_trans.bin", "jieba_hmm_emit.bin").

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/Error.h"
#include "platform/values/Bytes.h"

namespace auralith {

enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };

std::optional<JiebaHmmState> jiebaHmmState(int rawValue);
inline constexpr std::array<JiebaHmmState, 4> allJiebaHmmStates = {JiebaHmmState::begin, JiebaHmmState::middle,
                                                                   JiebaHmmState::end, JiebaHmmState::single};

class MandarinJiebaHmmTables {
public:
    using Row = std::array<double, 4>;  // indexed by the state's raw value

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Character (one scalar, UTF-8) -> emission log-probabilities.
    using Emissions = std::unordered_map<std::string, Row, StringHash, std::equal_to<>>;

    struct LoadError {
        enum class Case { truncated, wrongSize };
        Case kind = Case::truncated;
        std::string text;  // truncated: what is short or bad; wrongSize: the table's name
        std::size_t expected = 0, actual = 0;
        static LoadError truncated(std::string what) { return {Case::truncated, std::move(what)}; }
        static LoadError wrongSize(std::string name, std::size_t expected, std::size_t actual) {
            return {Case::wrongSize, std::move(name), expected, actual};
        }
        std::string description() const;
        friend bool operator==(const LoadError&, const LoadError&) = default;
    };

    struct EncodedFiles {
        platform::Bytes start, trans, emit;
    };

    // The fixed array types carry the shape invariant: 4 start values, 4 rows of 4.
    MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emissions emit);

    static std::expected<MandarinJiebaHmmTables, LoadError> parse(platform::ByteView start, platform::ByteView trans,
                                                                  platform::ByteView emit);
    // Reads the three files of `folder` in order (the first read failure is
    // returned unchanged), then parses them.
    static platform::Result<MandarinJiebaHmmTables> load(const std::filesystem::path& folder);

    EncodedFiles encoded() const;
    // Ascending by the code point of each character's first scalar.
    std::vector<std::pair<std::string, Row>> sortedEmissions() const;

    const Row& start() const { return start_; }
    const std::array<Row, 4>& trans() const { return trans_; }
    const Emissions& emit() const { return emit_; }

private:
    Row start_;
    std::array<Row, 4> trans_;
    Emissions emit_;
};

platform::Error toError(const MandarinJiebaHmmTables::LoadError& error);

class MandarinJiebaHmm {
public:
    static constexpr double minLogProbability = -3.14e38;
    // For each state, the states allowed before it, in trial order.
    static const std::array<std::array<JiebaHmmState, 2>, 4>& prevStates();

    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}
    const MandarinJiebaHmmTables& tables() const { return tables_; }

    // Words whose concatenation is `text`; never fails.
    std::vector<std::string> segment(std::string_view text) const;

private:
    MandarinJiebaHmmTables tables_;
};

}  // namespace auralith
