// The published Parakeet TDT exports as model sets: their vocabulary files
// and the checks of their graphs against the interfaces they publish.

#include <algorithm>

#include <fmt/format.h>

#include "Auralith/asr/AsrModels.h"
#include "Auralith/foundation/TokenIds.h"

namespace auralith {

namespace ml = platform::ml;
using platform::Result;

namespace {

// Reads the vocabulary file of a published Parakeet TDT export, checks the export's graphs against
// the tensor interface they must publish, and bundles the graphs as AsrModels. fromPublished
// parses the vocabulary first, because the token count it yields (blank id + 1) picks the model
// version and must be on the PublishedTdtInterface before any scores check reads it. The encoder
// is then checked by position. After that, either the decoder and joiner are checked by position
// (separate layout) or the single decoder-joint graph is checked by fixed names (fused layout).
// Each check fills the interface with the tensor names the runtime will feed, and the first
// mismatch ends loading with a loadingFailed error naming the graph, the role and the tensor.
constexpr std::string_view kBlankPiece = "<blk>";
// These are the sizes the exports fix: mel features per encoder input frame, encoder channels per
// output frame, the prediction width (also the last axis of every state), and the number of
// duration scores that follow the token scores.
constexpr int kFeatureCount = 128;
constexpr int kHiddenSize = 1024;
constexpr int kPredictionSize = 640;
constexpr int kDurationCount = 5;

// Wraps a message as AsrModelsError::loadingFailed, the error every check in this file returns
// through.
std::unexpected<platform::Error> loadingFailed(std::string message) {
    return platform::fail(toError(AsrModelsError::loadingFailed(std::move(message))));
}

// A dimension the graph fixes, or nothing for an open one.
std::optional<std::int64_t> fixedDimension(const ml::MultiArrayConstraint& c, std::size_t axis) {
    // With a range constraint, a size counts as fixed only when both bounds are equal: {128, 128}
    // gives 128, while {1, open} gives nothing. An axis past the rank is treated as open, so it
    // never fails a size check.
    if (c.shapeConstraint.kind == ml::ShapeConstraint::Kind::range) {
        if (axis >= c.shapeConstraint.sizeRangeForDimension.size()) return std::nullopt;
        const auto& r = c.shapeConstraint.sizeRangeForDimension[axis];
        if (r.upperBound && *r.upperBound == r.lowerBound) return r.lowerBound;
        return std::nullopt;
    }
    // Otherwise the enumerated shape's size is taken as fixed.
    if (axis >= c.shape.size()) return std::nullopt;
    return c.shape[axis];
}

// Reads the same list that fixedDimension reads for each constraint kind, so the rank and the
// per-axis sizes always agree.
std::size_t rankOf(const ml::MultiArrayConstraint& c) {
    return c.shapeConstraint.kind == ml::ShapeConstraint::Kind::range ? c.shapeConstraint.sizeRangeForDimension.size()
                                                                      : c.shape.size();
}

// What one tensor of a published graph must be: element types allowed, rank
// (0: any), and sizes on the axes the interface fixes.
struct Expected {
    std::string_view role;
    std::vector<ml::DataType> types;
    // Zero skips the rank check, as the scores output does.
    std::size_t rank;
    // Pairs of axis and required size; an axis the graph leaves open passes.
    std::vector<std::pair<std::size_t, std::int64_t>> sizes = {};
};

// Checks presence, tensor kind, element type, rank, then fixed sizes, in that order, and returns
// the first mismatch. A null description, from an index or name not found, is reported as the role
// missing.
platform::Status check(std::string_view graph, const ml::FeatureDescription* d, const Expected& e) {
    if (!d) return loadingFailed(fmt::format("the {} has no {}", graph, e.role));
    if (d->type != ml::FeatureType::multiArray || !d->multiArrayConstraint)
        return loadingFailed(fmt::format("the {}'s {} \"{}\" is not a tensor", graph, e.role, d->name));
    const auto& c = *d->multiArrayConstraint;
    if (std::find(e.types.begin(), e.types.end(), c.dataType) == e.types.end())
        return loadingFailed(fmt::format("the {}'s {} \"{}\" holds {}", graph, e.role, d->name,
                                         ml::dataTypeName(c.dataType)));
    const std::size_t rank = rankOf(c);
    if (e.rank && rank != e.rank)
        return loadingFailed(fmt::format("the {}'s {} \"{}\" has rank {}, not {}", graph, e.role, d->name, rank, e.rank));
    for (auto [axis, size] : e.sizes)
        if (auto fixed = fixedDimension(c, axis); fixed && *fixed != size)
            return loadingFailed(fmt::format("the {}'s {} \"{}\" has {} on axis {}, not {}", graph, e.role, d->name,
                                             *fixed, axis, size));
    return platform::ok();
}

// Bounds-checked indexing: a graph with too few inputs or outputs reaches check as null instead of
// indexing out of range.
const ml::FeatureDescription* at(const std::vector<ml::FeatureDescription>& list, std::size_t i) {
    return i < list.size() ? &list[i] : nullptr;
}

// Every decoder state, in and out, must be float32 of rank 3 with 2 on axis 0 and kPredictionSize
// on axis 2; axis 1 is left to the graph.
const Expected kFloatState{"state", {ml::DataType::float32}, 3, {{0, 2}, {2, kPredictionSize}}};

// The encoder of both exports: features [N, 128, T] and their length in,
// frames [N, 1024, T'] and their count out.
platform::Status describeEncoder(const ml::ModelDescription& d, PublishedTdtInterface& out) {
    const auto& in = d.inputs;
    const auto& outs = d.outputs;
    if (auto s = check("encoder", at(in, 0), {"features input", {ml::DataType::float32}, 3, {{1, kFeatureCount}}}); !s)
        return s;
    // Length tensors accept int64 or int32, while features and frames must be float32 with their
    // channel axis fixed.
    if (auto s = check("encoder", at(in, 1), {"length input", {ml::DataType::int64, ml::DataType::int32}, 1}); !s)
        return s;
    if (auto s = check("encoder", at(outs, 0), {"frames output", {ml::DataType::float32}, 3, {{1, kHiddenSize}}}); !s)
        return s;
    if (auto s = check("encoder", at(outs, 1), {"length output", {ml::DataType::int64, ml::DataType::int32}, 1}); !s)
        return s;
    // Names are taken only after all four tensors pass, so the indexing of in and outs here is
    // within range.
    out.features = in[0].name;
    out.featuresLength = in[1].name;
    out.encoded = outs[0].name;
    out.encodedLength = outs[1].name;
    return platform::ok();
}

// The scores output [.., V + 1 + durations]: float32 of any rank (the
// exports give [N, T, U, scores]; only the last axis matters here), whose
// last size, when fixed, leaves the five durations after the vocabulary's tokens.
platform::Status checkScores(std::string_view graph, const ml::FeatureDescription* d, int tokenCount) {
    // Only the last axis is size-checked. For v2, 1025 tokens plus 5 durations require 1030
    // scores; an open last axis passes.
    if (auto s = check(graph, d, {"scores output", {ml::DataType::float32}, 0}); !s) return s;
    const auto& c = *d->multiArrayConstraint;
    const std::size_t rank = rankOf(c);
    // A rank-0 output has no last axis and gets no size check.
    if (auto last = rank ? fixedDimension(c, rank - 1) : std::nullopt; last && *last != tokenCount + kDurationCount)
        return loadingFailed(fmt::format("the {} gives {} scores, but the vocabulary has {} tokens and there are {} "
                                         "durations",
                                         graph, *last, tokenCount, kDurationCount));
    return platform::ok();
}

platform::Status describeSeparate(const ml::ModelDescription& decoder, const ml::ModelDescription& joiner,
                                  PublishedTdtInterface& out) {
    const auto& in = decoder.inputs;
    const auto& outs = decoder.outputs;
    // Decoder tensors are checked by position: inputs 0 to 3 are targets, target length and two
    // states, and outputs 0, 2 and 3 are the prediction and the two new states.
    if (auto s = check("decoder", at(in, 0), {"targets input", {ml::DataType::int32}, 2}); !s) return s;
    if (auto s = check("decoder", at(in, 1), {"target length input", {ml::DataType::int32}, 1}); !s) return s;
    if (auto s = check("decoder", at(in, 2), kFloatState); !s) return s;
    if (auto s = check("decoder", at(in, 3), kFloatState); !s) return s;
    if (auto s = check("decoder", at(outs, 0), {"output", {ml::DataType::float32}, 3, {{1, kPredictionSize}}}); !s)
        return s;
    if (auto s = check("decoder", at(outs, 2), kFloatState); !s) return s;
    if (auto s = check("decoder", at(outs, 3), kFloatState); !s) return s;
    out.targets = in[0].name;
    out.targetLength = in[1].name;
    out.stateIn1 = in[2].name;
    out.stateIn2 = in[3].name;
    out.predictionOutput = outs[0].name;
    out.stateOut1 = outs[2].name;
    out.stateOut2 = outs[3].name;

    // The joiner takes one encoder frame and one prediction, each with axis 2 fixed at 1, and
    // yields the scores.
    if (auto s = check("joiner", at(joiner.inputs, 0),
                       {"encoder frame input", {ml::DataType::float32}, 3, {{1, kHiddenSize}, {2, 1}}});
        !s)
        return s;
    if (auto s = check("joiner", at(joiner.inputs, 1),
                       {"decoder output input", {ml::DataType::float32}, 3, {{1, kPredictionSize}, {2, 1}}});
        !s)
        return s;
    // Reads out.tokenCount, which fromPublished sets before calling.
    if (auto s = checkScores("joiner", at(joiner.outputs, 0), out.tokenCount); !s) return s;
    out.jointEncoder = joiner.inputs[0].name;
    out.jointDecoder = joiner.inputs[1].name;
    out.scores = joiner.outputs[0].name;
    return platform::ok();
}

// The fused graph is fed by name, as its exporter's runtime feeds it.
platform::Status describeFused(const ml::ModelDescription& d, PublishedTdtInterface& out) {
    // The names are assigned before the checks because every lookup below uses them; a graph
    // lacking one fails as that role missing. predictionOutput and jointDecoder are not set in
    // this layout.
    out.jointEncoder = "encoder_outputs";
    out.targets = "targets";
    out.targetLength = "target_length";
    out.stateIn1 = "input_states_1";
    out.stateIn2 = "input_states_2";
    out.scores = "outputs";
    out.stateOut1 = "output_states_1";
    out.stateOut2 = "output_states_2";
    const std::string_view graph = "decoder-joint";
    // Unlike the joiner's input, axis 2 of this encoder frame input is not fixed.
    if (auto s = check(graph, d.input(out.jointEncoder),
                       {"encoder frame input", {ml::DataType::float32}, 3, {{1, kHiddenSize}}});
        !s)
        return s;
    if (auto s = check(graph, d.input(out.targets), {"targets input", {ml::DataType::int32}, 2}); !s) return s;
    if (auto s = check(graph, d.input(out.targetLength), {"target length input", {ml::DataType::int32}, 1}); !s)
        return s;
    if (auto s = check(graph, d.input(out.stateIn1), kFloatState); !s) return s;
    if (auto s = check(graph, d.input(out.stateIn2), kFloatState); !s) return s;
    if (auto s = checkScores(graph, d.output(out.scores), out.tokenCount); !s) return s;
    if (auto s = check(graph, d.output(out.stateOut1), kFloatState); !s) return s;
    if (auto s = check(graph, d.output(out.stateOut2), kFloatState); !s) return s;
    return platform::ok();
}

}  // namespace

// Splits the text on '\n', drops a trailing '\r', and skips blank lines while still counting them,
// so line numbers in errors match the file.
Result<PublishedVocabulary> AsrModels::parsePublishedVocabulary(std::string_view text) {
    PublishedVocabulary out;
    std::optional<int> blank;
    int lineNumber = 0;
    int highest = -1;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // The id is the last field; a piece never holds a space (it has "▁").
        // It is digits only: a sign ("-0" too) or an id beyond an int names
        // no row of the joiner's scores.
        const auto space = line.rfind(' ');
        const auto parsed = space == std::string_view::npos ? std::nullopt : tokenIdOfDigits(line.substr(space + 1));
        // Refuses a line with no space, an empty piece (space at position 0), or an id that
        // tokenIdOfDigits rejects.
        if (space == 0 || !parsed)
            return loadingFailed(fmt::format("line {} of the vocabulary is not \"<piece> <id>\"", lineNumber));
        const int id = *parsed;
        const std::string_view piece = line.substr(0, space);
        // The map is keyed by id, so a repeated id fails insertion and is refused; the same piece
        // under distinct ids is accepted.
        if (!out.pieces.emplace(id, std::string(piece)).second)
            return loadingFailed(fmt::format("the vocabulary gives id {} twice", id));
        if (piece == kBlankPiece) blank = id;
        highest = std::max(highest, id);
    }
    if (out.pieces.empty()) return loadingFailed("the vocabulary is empty");
    // With unique non-negative ids, a size of highest + 1 means the ids are exactly 0..highest.
    // For example, ids 0, 2 and 3 give highest 3 against 3 pieces and are refused.
    if (static_cast<std::size_t>(highest) + 1 != out.pieces.size())
        return loadingFailed(fmt::format("the vocabulary's ids run to {} but it has {} pieces", highest,
                                         out.pieces.size()));
    // The joiner's scores put the blank after every token.
    if (!blank || *blank != highest)
        return loadingFailed("the vocabulary's last piece is not the blank \"<blk>\"");
    // blankId is also the highest id, so callers derive the token count as blankId + 1.
    out.blankId = *blank;
    return out;
}

// The steps run in order: vocabulary, version, encoder, then the decoder side. Because the encoder
// is checked before the layout is chosen, its errors are reported first.
Result<AsrModels> AsrModels::fromPublished(PublishedParakeetGraphs graphs, ml::ModelConfiguration configuration) {
    auto vocabulary = parsePublishedVocabulary(graphs.vocabulary);
    if (!vocabulary) return platform::fail(vocabulary.error());
    // The blank is the last id, so v2's blank at 1024 gives 1025 tokens and v3's at 8192 gives
    // 8193; any other count is refused. The version starts as v3 and stays v3 when the count
    // matches it.
    const int tokenCount = vocabulary->blankId + 1;
    AsrModelVersion version = AsrModelVersion::v3;
    if (tokenCount == AsrModelVersion(AsrModelVersion::v2).blankId() + 1)
        version = AsrModelVersion::v2;
    else if (tokenCount != AsrModelVersion(AsrModelVersion::v3).blankId() + 1)
        return loadingFailed(fmt::format("a vocabulary of {} pieces is neither Parakeet TDT 0.6B v2's (1025) nor "
                                         "v3's (8193)",
                                         tokenCount));

    // The sizes are stored before the describe calls, since checkScores reads tokenCount from this
    // interface.
    auto interface = std::make_shared<PublishedTdtInterface>();
    interface->featureCount = kFeatureCount;
    interface->hiddenSize = kHiddenSize;
    interface->tokenCount = tokenCount;
    interface->durationCount = kDurationCount;
    if (auto s = describeEncoder(graphs.encoder.modelDescription(), *interface); !s) return platform::fail(s.error());

    AsrModels models;
    models.encoder = graphs.encoder;
    // A decoder-joint graph excludes a separate decoder or joiner; without it, both must be given.
    if (graphs.decoderJoint) {
        if (graphs.decoder || graphs.joiner)
            return loadingFailed("a published set has either a decoder and a joiner or a decoder-joint, not both");
        interface->layout = AsrModelLayout::publishedFused;
        if (auto s = describeFused(graphs.decoderJoint->modelDescription(), *interface); !s)
            return platform::fail(s.error());
        // The one fused graph serves as both decoder and joint.
        models.decoder = *graphs.decoderJoint;
        models.joint = *graphs.decoderJoint;
    } else {
        if (!graphs.decoder || !graphs.joiner)
            return loadingFailed("a published set needs a decoder and a joiner, or a decoder-joint");
        interface->layout = AsrModelLayout::publishedSeparate;
        if (auto s = describeSeparate(graphs.decoder->modelDescription(), graphs.joiner->modelDescription(),
                                      *interface);
            !s)
            return platform::fail(s.error());
        models.decoder = *graphs.decoder;
        models.joint = *graphs.joiner;
    }
    // The interface is shared with the returned models, and its layout is also copied onto the
    // models.
    models.configuration = configuration;
    models.vocabulary = std::move(vocabulary->pieces);
    models.version = version;
    models.layout = interface->layout;
    models.published = std::move(interface);
    return models;
}

}  // namespace auralith
