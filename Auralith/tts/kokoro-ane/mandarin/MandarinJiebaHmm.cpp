/*
 * Loads, writes back and runs the four-state word segmenter. parse turns three little-endian byte
 * tables into MandarinJiebaHmmTables: four start scores, a 4×4 transition matrix, and 20-byte
 * emission records of a code point and four scores. encoded writes the same layout back with the
 * emissions sorted by code point, and load reads the three files from a folder before parsing.
 * segment runs Viterbi over the grapheme clusters of a text, using prevStates to limit which state
 * may come before which, then cuts a word after each end or single state.
 */
#include "Auralith/tts/kokoro-ane/mandarin/MandarinJiebaHmm.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "Auralith/tts/kokoro-ane/mandarin/LittleEndian.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith {

namespace {

using LoadError = MandarinJiebaHmmTables::LoadError;

// The bit pattern is a 32-bit float, and widening to double is exact, so appendFloat writes the
// same bytes back for any finite or infinite value read here.
double readFloat(platform::ByteView data, std::size_t at) {
    return static_cast<double>(std::bit_cast<float>(mandarin::readU32LE(data, at)));
}
void appendFloat(platform::Bytes& out, double value) {
    mandarin::appendU32LE(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

// Decodes only the first scalar; it serves as the sort key and as the code point written to the
// file.
char32_t firstCodePoint(std::string_view character) {
    return platform::text::decodeUtf8(character, 0).codePoint;
}

constexpr double negativeInfinity = -std::numeric_limits<double>::infinity();

}  // namespace

// Accepts only 0 through 3, the enum's raw values.
std::optional<JiebaHmmState> jiebaHmmState(int rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(rawValue);
}

std::string MandarinJiebaHmmTables::LoadError::description() const {
    if (kind == Case::wrongSize)
        return fmt::format("Jieba HMM table {} has size {} bytes, expected {}", text, actual, expected);
    return "Jieba HMM table " + text + " is truncated";
}

// Code 1 marks truncated and code 2 marks wrongSize; the description text is passed through
// unchanged.
platform::Error toError(const MandarinJiebaHmmTables::LoadError& error) {
    const bool truncated = error.kind == MandarinJiebaHmmTables::LoadError::Case::truncated;
    return platform::Error::make("MandarinJiebaHmmTables.LoadError", truncated ? 1 : 2,
                                 truncated ? "truncated" : "wrongSize", error.description());
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emissions emit)
    : start_(start), trans_(trans), emit_(std::move(emit)) {}

std::expected<MandarinJiebaHmmTables, LoadError> MandarinJiebaHmmTables::parse(platform::ByteView start,
                                                                               platform::ByteView trans,
                                                                               platform::ByteView emit) {
    // The tables are checked in the order start, trans, emit, and the first failing one is
    // reported.
    if (start.size() != 16) return std::unexpected(LoadError::wrongSize("start", 16, start.size()));
    Row startRow;
    for (int s = 0; s < 4; ++s) startRow[s] = readFloat(start, 4 * s);

    if (trans.size() != 64) return std::unexpected(LoadError::wrongSize("trans", 64, trans.size()));
    std::array<Row, 4> transRows;
    for (int from = 0; from < 4; ++from)
        for (int to = 0; to < 4; ++to) transRows[from][to] = readFloat(trans, 16 * from + 4 * to);

    constexpr std::size_t recordSize = 20;
    // A partial trailing record is reported as truncated, not wrongSize; an empty emit table is
    // valid and gives no emissions.
    if (emit.size() % recordSize != 0)
        return std::unexpected(LoadError::truncated(fmt::format("emit (size not a multiple of {})", recordSize)));
    Emissions emissions;
    emissions.reserve(emit.size() / recordSize);
    for (std::size_t at = 0; at < emit.size(); at += recordSize) {
        const std::uint32_t codePoint = mandarin::readU32LE(emit, at);
        // Values above U+10FFFF and surrogates cannot be UTF-8 encoded; they are reported in
        // lowercase hex.
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return std::unexpected(LoadError::truncated(fmt::format("emit codepoint U+{:x}", codePoint)));
        std::string key;
        platform::text::appendUtf8(key, codePoint);
        Row values;
        for (int s = 0; s < 4; ++s) values[s] = readFloat(emit, at + 4 + 4 * s);
        // When a code point repeats, the later record replaces the earlier one.
        emissions.insert_or_assign(std::move(key), values);
    }
    return MandarinJiebaHmmTables(startRow, transRows, std::move(emissions));
}

platform::Result<MandarinJiebaHmmTables> MandarinJiebaHmmTables::load(const std::filesystem::path& folder) {
    // A failing read is returned unchanged and the remaining files are not read.
    auto start = platform::readFile(folder / "jieba_hmm_start.bin");
    if (!start) return platform::fail(start.error());
    auto trans = platform::readFile(folder / "jieba_hmm_trans.bin");
    if (!trans) return platform::fail(trans.error());
    auto emit = platform::readFile(folder / "jieba_hmm_emit.bin");
    if (!emit) return platform::fail(emit.error());
    auto tables = parse(*start, *trans, *emit);
    if (!tables) return platform::fail(toError(tables.error()));
    return std::move(*tables);
}

std::vector<std::pair<std::string, MandarinJiebaHmmTables::Row>> MandarinJiebaHmmTables::sortedEmissions() const {
    // The map's iteration order is unspecified, so sorting by first code point makes the output
    // order independent of hashing.
    std::vector<std::pair<std::string, Row>> entries(emit_.begin(), emit_.end());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return firstCodePoint(a.first) < firstCodePoint(b.first); });
    return entries;
}

MandarinJiebaHmmTables::EncodedFiles MandarinJiebaHmmTables::encoded() const {
    EncodedFiles files;
    // 16 start bytes and 64 row-major transition bytes, the same layout parse reads.
    for (double v : start_) appendFloat(files.start, v);
    for (const auto& row : trans_)
        for (double v : row) appendFloat(files.trans, v);
    files.emit.reserve(emit_.size() * 20);
    for (const auto& [character, values] : sortedEmissions()) {
        // Only the key's first code point is written, followed by the four scores, 20 bytes per
        // record.
        mandarin::appendU32LE(files.emit, firstCodePoint(character));
        for (double v : values) appendFloat(files.emit, v);
    }
    return files;
}

// For each state, its allowed predecessors. Order matters because segment keeps the first-listed
// one on a tie.
const std::array<std::array<JiebaHmmState, 2>, 4>& MandarinJiebaHmm::prevStates() {
    using S = JiebaHmmState;
    static const std::array<std::array<JiebaHmmState, 2>, 4> table = {{
        {S::end, S::single},     // before begin
        {S::middle, S::begin},   // before middle
        {S::begin, S::middle},   // before end
        {S::single, S::end},     // before single
    }};
    return table;
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    // bounds holds each grapheme's start offset plus the end of the text, so n counts graphemes.
    const auto bounds = platform::text::graphemeBoundaries(text);
    const std::size_t n = bounds.size() - 1;
    if (n == 0) return {};
    // A single grapheme is returned whole without consulting the tables.
    if (n == 1) return {std::string(text)};

    const auto& emit = tables_.emit();
    const auto& start = tables_.start();
    const auto& trans = tables_.trans();
    const auto& prev = prevStates();
    // An unknown grapheme scores this finite value in every state, so its sums stay finite and
    // still beat the -inf starting best.
    constexpr MandarinJiebaHmmTables::Row unknown = {minLogProbability, minLogProbability, minLogProbability,
                                                     minLogProbability};
    auto emission = [&](std::size_t t) -> const MandarinJiebaHmmTables::Row& {
        // The transparent hash lets a string_view substring be looked up without building a
        // std::string key.
        auto it = emit.find(text.substr(bounds[t], bounds[t + 1] - bounds[t]));
        return it == emit.end() ? unknown : it->second;
    };

    std::vector<std::array<double, 4>> v(n);
    std::vector<std::array<std::uint8_t, 4>> back(n);
    const auto& e0 = emission(0);
    // Only begin and single may open the text; middle and end are forced to -inf whatever the
    // start table holds.
    v[0] = {start[0] + e0[0], negativeInfinity, negativeInfinity, start[3] + e0[3]};
    // The backtrack loop stops at t = 1, so this row is never read.
    back[0] = {0, 1, 2, 3};
    for (std::size_t t = 1; t < n; ++t) {
        const auto& e = emission(t);
        for (int s = 0; s < 4; ++s) {
            double best = negativeInfinity;
            auto choice = prev[s][0];
            for (JiebaHmmState p : prev[s]) {
                const int pi = static_cast<int>(p);
                const double candidate = e[s] + (v[t - 1][pi] + trans[pi][s]);
                // A strict comparison keeps the first-listed predecessor on a tie. If every
                // candidate is -inf or NaN, best stays -inf and choice stays prev[s][0].
                if (candidate > best) {
                    best = candidate;
                    choice = p;
                }
            }
            v[t][s] = best;
            back[t][s] = static_cast<std::uint8_t>(choice);
        }
    }

    const int endState = static_cast<int>(JiebaHmmState::end), singleState = static_cast<int>(JiebaHmmState::single);
    std::vector<int> path(n);
    // The last grapheme must close a word, so only end or single qualify; a tie picks end.
    path[n - 1] = v[n - 1][endState] >= v[n - 1][singleState] ? endState : singleState;
    // n is at least 2 here, so the loop walks down to t = 1 and stops before the unsigned t could
    // wrap.
    for (std::size_t t = n - 1; t >= 1; --t) path[t - 1] = back[t][path[t]];

    std::vector<std::string> words;
    std::size_t wordStart = 0;
    // Cuts fall after each end or single, at grapheme boundaries: path B E S over "abc" gives "ab"
    // and "c".
    for (std::size_t t = 0; t < n; ++t) {
        if (path[t] == endState || path[t] == singleState) {
            words.emplace_back(text.substr(bounds[wordStart], bounds[t + 1] - bounds[wordStart]));
            wordStart = t + 1;
        }
    }
    if (wordStart < n) words.emplace_back(text.substr(bounds[wordStart]));
    return words;
}

}  // namespace auralith
