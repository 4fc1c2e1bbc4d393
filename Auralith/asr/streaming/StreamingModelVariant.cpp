/*
 * Maps each of the five streaming variants to its text value, display name, engine family, model
 * repository and chunk size through one table, and builds the matching engine. Every per-variant
 * accessor goes through rowOf, which indexes kRows by the enum's numeric value, so the rows must
 * stay in the enum's declaration order. kAllVariants and kAllFamilies back allCases() and fix the
 * order callers iterate in. createManager picks the Nemotron engine when the row has a Nemotron
 * chunk size and the end-of-utterance engine otherwise.
 */
#include "Auralith/asr/streaming/StreamingModelVariant.h"

#include "Auralith/asr/streaming/StreamingNemotronAsrManager.h"

namespace auralith {

namespace {

// One variant's properties; in every row exactly one of eouChunkSize and nemotronChunkSize is set,
// and createManager relies on that to choose and size the engine.
struct VariantRow {
    StreamingModelVariant::Value variant;
    std::string_view rawValue;
    std::string_view displayName;
    StreamingEngineFamily::Value family;
    Repo::Value repo;
    std::optional<StreamingChunkSize> eouChunkSize;
    std::optional<NemotronChunkSize> nemotronChunkSize;
};

// Row i must describe variant i, since rowOf indexes by enum value: nemotron560ms has value 3, so
// it is the fourth row. fromRawValue scans the rawValue column, so text values must be distinct.
const VariantRow kRows[] = {
    {StreamingModelVariant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)",
     StreamingEngineFamily::parakeetEou, Repo::parakeetEou160, StreamingChunkSize::ms160, std::nullopt},
    {StreamingModelVariant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)",
     StreamingEngineFamily::parakeetEou, Repo::parakeetEou320, StreamingChunkSize::ms320, std::nullopt},
    {StreamingModelVariant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)",
     StreamingEngineFamily::parakeetEou, Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt},
    {StreamingModelVariant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", StreamingEngineFamily::nemotron,
     Repo::nemotronStreaming560, std::nullopt, NemotronChunkSize::ms560},
    {StreamingModelVariant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)",
     StreamingEngineFamily::nemotron, Repo::nemotronStreaming1120, std::nullopt, NemotronChunkSize::ms1120},
};

// The order allCases() reports, which the test expects to equal the enum order.
constexpr StreamingModelVariant kAllVariants[] = {
    StreamingModelVariant::parakeetEou160ms, StreamingModelVariant::parakeetEou320ms,
    StreamingModelVariant::parakeetEou1280ms, StreamingModelVariant::nemotron560ms,
    StreamingModelVariant::nemotron1120ms};

constexpr StreamingEngineFamily kAllFamilies[] = {StreamingEngineFamily::parakeetEou, StreamingEngineFamily::nemotron};

// Precondition: v holds one of the five enum values, because its numeric value indexes kRows
// directly with no bounds check.
const VariantRow& rowOf(StreamingModelVariant v) { return kRows[static_cast<StreamingModelVariant::Value>(v)]; }

// The end-of-utterance debounce the factory gives its engines.
constexpr int kEouDebounceMs = 1280;

}  // namespace

std::span<const StreamingEngineFamily> StreamingEngineFamily::allCases() { return kAllFamilies; }

// Case-sensitive comparison against each family's rawValue(); any other text, such as "Nemotron",
// gives nullopt.
std::optional<StreamingEngineFamily> StreamingEngineFamily::fromRawValue(std::string_view raw) {
    for (auto family : kAllFamilies)
        if (family.rawValue() == raw) return family;
    return std::nullopt;
}

// Two-way choice: any value other than parakeetEou yields "nemotron".
std::string_view StreamingEngineFamily::rawValue() const { return value_ == parakeetEou ? "parakeet-eou" : "nemotron"; }

std::span<const StreamingModelVariant> StreamingModelVariant::allCases() { return kAllVariants; }

// Exact match on the table's text column, with no trimming or case folding, so " nemotron-560ms"
// is not found.
std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view raw) {
    for (const auto& row : kRows)
        if (row.rawValue == raw) return row.variant;
    return std::nullopt;
}

std::string_view StreamingModelVariant::rawValue() const { return rowOf(*this).rawValue; }
std::string_view StreamingModelVariant::displayName() const { return rowOf(*this).displayName; }
StreamingEngineFamily StreamingModelVariant::engineFamily() const { return rowOf(*this).family; }
Repo StreamingModelVariant::repo() const { return rowOf(*this).repo; }
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const { return rowOf(*this).eouChunkSize; }
std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
    return rowOf(*this).nemotronChunkSize;
}

std::shared_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::optional<platform::ml::ModelConfiguration> configuration, StreamingEouDependencies dependencies) const {
    // An absent configuration becomes a default-constructed one before either engine sees it.
    const auto config = configuration.value_or(platform::ml::ModelConfiguration{});
    const auto& row = rowOf(*this);
    // Only Nemotron rows carry a Nemotron chunk size, so this test decides the family; the
    // dereference below depends on every other row having eouChunkSize set.
    if (row.nemotronChunkSize)
        return StreamingNemotronAsrManager::create(config, *row.nemotronChunkSize, std::move(dependencies));
    // Every end-of-utterance engine gets the fixed 1280 ms debounce and false as its fourth
    // argument.
    return StreamingEouAsrManager::create(config, *row.eouChunkSize, kEouDebounceMs, false, std::move(dependencies));
}

}  // namespace auralith
