#pragma once

// The label space of the polyphone model: which characters it classifies,
// the readings it scores (in the order of its logits) and each character's
// candidate readings, parsed from "POLYPHONIC_CHARS.txt".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/runtime/Error.h"

namespace auralith {

class MandarinPolyphoneCatalog {
public:
    struct LoadError {
        enum class Case { malformed };
        Case kind = Case::malformed;
        std::string message;
        static LoadError malformed(std::string message) { return {Case::malformed, std::move(message)}; }
        std::string description() const { return "POLYPHONIC_CHARS.txt parse error: " + message; }
        friend bool operator==(const LoadError&, const LoadError&) = default;
    };

    static std::expected<MandarinPolyphoneCatalog, LoadError> fromText(std::string_view text);
    // The read error passes unchanged; parse errors become platform errors.
    static platform::Result<MandarinPolyphoneCatalog> fromFile(const std::filesystem::path& path);

    const std::vector<std::int64_t>* candidates(std::string_view character) const;
    std::optional<std::string> label(std::int64_t index) const;
    std::optional<std::string> bopomofo(std::int64_t labelIndex) const;
    // "ㄓㄨㄥˋ" -> "ㄓㄨㄥ4"; a label without a final tone mark is first tone.
    static std::string toneDigitBopomofo(std::string_view label);

    const std::vector<std::string>& chars() const { return chars_; }
    // Sorted by code point: the model's logits follow this order.
    const std::vector<std::string>& labels() const { return labels_; }
    const std::unordered_map<std::string, std::vector<std::int64_t>>& candidatesByChar() const { return candidatesByChar_; }
    const std::unordered_map<std::string, std::int64_t>& charIndex() const { return charIndex_; }

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::vector<std::int64_t>> candidatesByChar_;
    std::unordered_map<std::string, std::int64_t> charIndex_;
};

platform::Error toError(const MandarinPolyphoneCatalog::LoadError& error);

}  // namespace auralith
