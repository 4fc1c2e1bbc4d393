#pragma once

// The models a user of this build can get: ONNX exports as their makers
// publish them on the model hub, each pinned to the commit its files are
// taken from, with every file's size and SHA-256, its licence and the loader
// of the package that runs it. Shipped with the program as data; nothing here
// touches the network or the disk. (The `Repo` catalogue names the folders of
// compiled bundles that package users bring themselves; none of its sources
// holds files this build can run.)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Error.h"

namespace auralith {

// The loader of the package that takes a model's files as they are published.
enum class PublishedModelLoader {
    kokoroSingleGraph,               // one graph: input_ids, style, speed -> waveform (24 kHz)
    parakeetTdtEncoderDecoderJoint,  // an encoder graph, a fused decoder-and-joint graph, vocab.txt
    sileroVad,                       // one graph: input, state, sr -> output, stateN
};
std::string_view loaderName(PublishedModelLoader loader);

enum class ModelPurpose { speechSynthesis, speechRecognition, voiceActivityDetection };
std::string_view purposeName(ModelPurpose purpose);

// What a file is to its loader.
enum class PublishedFileRole { model, encoder, decoderJoint, vocabulary, configuration };
std::string_view roleName(PublishedFileRole role);
// Whether files of this role are graphs the ml layer loads.
bool isGraphRole(PublishedFileRole role);

struct PublishedFile {
    // The path in the repository ("/"-separated); the file keeps it in the model's folder.
    std::string path;
    PublishedFileRole role = PublishedFileRole::model;
    std::int64_t size = 0;  // bytes
    // Lower-case hex. Absent: the model hub's listing at the pinned revision
    // gives it (the content hash it keeps for large files).
    std::optional<std::string> sha256;
    friend bool operator==(const PublishedFile&, const PublishedFile&) = default;
};

struct PublishedModel {
    std::string id;           // stable; also the name of the model's folder under the models root
    std::string displayName;  // "Parakeet TDT 0.6B v3 (8-bit)"
    ModelPurpose purpose = ModelPurpose::speechSynthesis;
    std::string summary;      // what it is for, in a sentence
    std::string repository;   // "owner/name" on the model hub
    std::string revision;     // the commit the files are taken from: 40 hex digits, never a branch
    std::string licence;      // SPDX identifier
    PublishedModelLoader loader = PublishedModelLoader::kokoroSingleGraph;
    std::vector<PublishedFile> files;

    // The sum of the files' sizes.
    std::int64_t downloadSize() const;
    // That sum as every window and text tells it ("92 MB").
    std::string downloadSizeText() const;
    // The first file of that role, or null.
    const PublishedFile* file(PublishedFileRole role) const;
    friend bool operator==(const PublishedModel&, const PublishedModel&) = default;
};

// How bytes become whole megabytes in a text.
enum class MegabyteRounding { nearest, up, down };
// "92 MB": bytes in decimal megabytes (10^6 bytes), the one unit of every
// text about models. A size is rounded to the nearest megabyte, but anything
// above nothing reads at least "1 MB"; a comparison rounds what it needs up
// and what it has down, so that it never reads the wrong way round.
std::string megabytesText(std::uint64_t bytes, MegabyteRounding rounding = MegabyteRounding::nearest);

// Every model a user can get, in the order they are offered.
const std::vector<PublishedModel>& publishedModels();
// The model with that id, or null.
const PublishedModel* findPublishedModel(std::string_view id);

// Whether `text` is `length` lower-case hex digits (a commit or a SHA-256 as pinned).
bool isLowerHex(std::string_view text, std::size_t length);

// Whether a row can be downloaded and stored safely: an id that is one plain
// folder name, a repository "owner/name", a revision of 40 lower-case hex
// digits, at least one file, and files with relative paths inside the
// model's folder (no part that is empty or begins with ".", none named
// twice), sizes above 0 that add up to a size a download can have, and
// checksums of 64 lower-case hex digits. Fails with a description of the
// first fault (domain "PublishedModels", code 1).
platform::Status validatePublishedModel(const PublishedModel& model);

}  // namespace auralith
