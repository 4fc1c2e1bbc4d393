/*
 * Finds and applies a text encoding for HTML bytes, following the HTML standard's order.
 * decodeHtmlDocument checks for a byte order mark, then a charset parameter of the Content-Type,
 * then a <meta> declaration found by Prescan in the first 1024 bytes. Failing those, it takes
 * valid UTF-8 as is and otherwise decodes as windows-1252. encodingForLabel maps labels through a
 * relabel table of browser supersets, and otherwise through ICU's aliases to a MIME or IANA name.
 * decodeToUtf8 converts through an ICU converter in fixed-size pieces.
 */
#include "platform/text/Encoding.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <unicode/ucnv.h>

#include "platform/text/IcuSupport.h"
#include "platform/text/Unicode.h"

namespace platform::text {

namespace {

// The HTML standard's ASCII whitespace: tab, LF, FF, CR and space; vertical tab is not included.
bool isAsciiWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool isAsciiAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char asciiLower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

std::string_view asciiTrimmed(std::string_view text) {
    while (!text.empty() && isAsciiWhitespace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isAsciiWhitespace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Label keys are compared in this form, e.g. "  Latin1 " becomes "latin1".
std::string asciiLowerTrimmed(std::string_view text) {
    text = asciiTrimmed(text);
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) out += asciiLower(c);
    return out;
}

// Where browsers read a label as another encoding than ICU's alias of the
// same name would give: the superset a page so labelled is really written in.
struct Relabel {
    std::string_view encoding;
    std::vector<std::string_view> labels;
};
// Labels are lower-case so that they match asciiLowerTrimmed keys; a label appears under one
// encoding only, so the search order does not matter.
const std::vector<Relabel>& relabels() {
    static const std::vector<Relabel> table = {
        {"windows-1252",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
          "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
          "x-cp1252"}},
        {"windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
          "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"gb18030",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk",
          "gb18030"}},
        {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
    };
    return table;
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Null on any ICU failure, so callers test only the pointer.
Converter openConverter(std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(std::string(name).c_str(), &status));
    if (U_FAILURE(status)) return nullptr;
    return converter;
}

bool isUtf16(std::string_view encoding) { return encoding == "UTF-16LE" || encoding == "UTF-16BE"; }

// ---- The HTML standard's prescan of a byte stream for its encoding ----

class Prescan {
public:
    // The prescan never looks past the first 1024 bytes. bytes_ is a view, so the caller's bytes
    // must outlive the object.
    explicit Prescan(ByteView bytes) : bytes_(bytes.data(), std::min<std::size_t>(bytes.size(), 1024)) {}

    std::optional<std::string> run() {
        while (at_ < bytes_.size()) {
            if (startsWith("<!--")) {
                // To the ">" of the first "-->" after the "<".
                const auto end = find("-->", at_ + 2);
                // An unterminated comment ends the prescan with no encoding.
                if (!end) return std::nullopt;
                at_ = *end + 3;
                continue;
            }
            // "<meta" must be followed by whitespace or "/", so "<metadata" is handled as an
            // ordinary tag.
            if (startsWithIgnoringCase("<meta") && at_ + 5 < bytes_.size() &&
                (isAsciiWhitespace(bytes_[at_ + 5]) || bytes_[at_ + 5] == '/')) {
                at_ += 5;
                // A <meta> that declares nothing is passed over and the scan goes on after its
                // ">".
                if (auto found = meta()) return found;
                continue;
            }
            if (bytes_[at_] == '<' && at_ + 1 < bytes_.size() &&
                (isAsciiAlpha(bytes_[at_ + 1]) ||
                 (bytes_[at_ + 1] == '/' && at_ + 2 < bytes_.size() && isAsciiAlpha(bytes_[at_ + 2])))) {
                // Another tag: its name, then its attributes, are passed over.
                while (at_ < bytes_.size() && !isAsciiWhitespace(bytes_[at_]) && bytes_[at_] != '>') ++at_;
                // Each call consumes one attribute; the loop stops at the tag's ">", which the
                // next step skips.
                while (attribute()) {
                }
                ++at_;
                continue;
            }
            if (startsWith("<!") || startsWith("</") || startsWith("<?")) {
                const auto end = find(">", at_);
                if (!end) return std::nullopt;
                at_ = *end + 1;
                continue;
            }
            ++at_;
        }
        return std::nullopt;
    }

private:
    struct Attribute {
        std::string name, value;
    };

    // A <meta> element's attributes; the encoding it declares, if it does.
    std::optional<std::string> meta() {
        // Only the first attribute of each name counts; later duplicates are skipped.
        std::set<std::string> seen;
        bool gotPragma = false;
        // Empty while no usable declaration has been seen; true when the encoding came from
        // content and so needs http-equiv, false when it came from charset.
        std::optional<bool> needPragma;
        // Set by a charset attribute even when its label names nothing.
        std::optional<std::optional<std::string>> charset;
        while (auto attr = attribute()) {
            if (!seen.insert(attr->name).second) continue;
            if (attr->name == "http-equiv") {
                // The value arrives lower-cased from value(), so "Content-Type" matches too.
                if (attr->value == "content-type") gotPragma = true;
            } else if (attr->name == "content") {
                // content only counts while no charset has been set, and only when its label names
                // an encoding ICU or the table knows.
                if (!charset)
                    if (auto label = charsetInMetaContent(attr->value))
                        if (auto encoding = encodingForLabel(*label)) {
                            charset = encoding;
                            needPragma = true;
                        }
            } else if (attr->name == "charset") {
                // A charset attribute overrides an earlier content declaration; an unknown label
                // still sets charset (as empty), so the element then yields nothing.
                charset = encodingForLabel(attr->value);
                needPragma = false;
            }
        }
        // Steps past the ">" that ended the attribute loop.
        ++at_;
        // e.g. <meta content="text/html; charset=utf-8"> without http-equiv="Content-Type" yields
        // nothing, while <meta charset="utf-8"> alone yields UTF-8.
        if (!needPragma || (*needPragma && !gotPragma) || !charset || !*charset) return std::nullopt;
        // A document that names UTF-16 in itself was read as ASCII to find it: it is not UTF-16.
        if (isUtf16(**charset)) return std::string("UTF-8");
        return *charset;
    }

    // "Get an attribute": nothing at the tag's end (or the buffer's).
    std::optional<Attribute> attribute() {
        while (at_ < bytes_.size() && (isAsciiWhitespace(bytes_[at_]) || bytes_[at_] == '/')) ++at_;
        // Nothing is returned at ">" or at the buffer's end, which ends the caller's attribute
        // loop.
        if (at_ >= bytes_.size() || bytes_[at_] == '>') return std::nullopt;
        Attribute attr;
        for (;; ++at_) {
            if (at_ >= bytes_.size()) return std::nullopt;
            const unsigned char c = bytes_[at_];
            // "=" ends the name only once the name has a character; a leading "=" becomes part of
            // the name.
            if (c == '=' && !attr.name.empty()) {
                ++at_;
                return value(std::move(attr));
            }
            if (isAsciiWhitespace(c)) break;
            // "/" and ">" end a name that has no value and are left in place for the next call.
            if (c == '/' || c == '>') return attr;
            attr.name += asciiLower(c);
        }
        while (at_ < bytes_.size() && isAsciiWhitespace(bytes_[at_])) ++at_;
        if (at_ >= bytes_.size()) return std::nullopt;
        // A name followed by spaces but no "=" has an empty value; at_ is already on the next
        // attribute.
        if (bytes_[at_] != '=') return attr;
        ++at_;
        return value(std::move(attr));
    }

    // Reads the value after "=", lower-cased; nothing is returned when the buffer ends inside it.
    std::optional<Attribute> value(Attribute attr) {
        while (at_ < bytes_.size() && isAsciiWhitespace(bytes_[at_])) ++at_;
        if (at_ >= bytes_.size()) return std::nullopt;
        const unsigned char quote = bytes_[at_];
        if (quote == '"' || quote == '\'') {
            for (++at_; at_ < bytes_.size(); ++at_) {
                if (bytes_[at_] == quote) {
                    ++at_;
                    return attr;
                }
                attr.value += asciiLower(bytes_[at_]);
            }
            return std::nullopt;
        }
        // "=" directly before ">" gives an empty value and leaves the ">" for the caller.
        if (quote == '>') return attr;
        for (; at_ < bytes_.size(); ++at_) {
            const unsigned char c = bytes_[at_];
            if (isAsciiWhitespace(c) || c == '>') return attr;
            attr.value += asciiLower(c);
        }
        return std::nullopt;
    }

    // "Extract a character encoding from a meta element" (its content attribute, lower-cased).
    static std::optional<std::string> charsetInMetaContent(std::string_view content) {
        std::size_t at = 0;
        for (;;) {
            at = content.find("charset", at);
            if (at == std::string_view::npos) return std::nullopt;
            at += 7;
            while (at < content.size() && isAsciiWhitespace(static_cast<unsigned char>(content[at]))) ++at;
            if (at < content.size() && content[at] == '=') break;
        }
        ++at;
        while (at < content.size() && isAsciiWhitespace(static_cast<unsigned char>(content[at]))) ++at;
        if (at >= content.size()) return std::nullopt;
        const char quote = content[at];
        if (quote == '"' || quote == '\'') {
            const auto end = content.find(quote, at + 1);
            // An unmatched quote gives no label.
            if (end == std::string_view::npos) return std::nullopt;
            return std::string(content.substr(at + 1, end - at - 1));
        }
        // An unquoted label runs to whitespace, ";" or the end.
        std::size_t end = at;
        while (end < content.size() && !isAsciiWhitespace(static_cast<unsigned char>(content[end])) &&
               content[end] != ';')
            ++end;
        return std::string(content.substr(at, end - at));
    }

    bool startsWith(std::string_view prefix) const {
        return bytes_.size() - at_ >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_));
    }
    bool startsWithIgnoringCase(std::string_view prefix) const {
        if (bytes_.size() - at_ < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (asciiLower(bytes_[at_ + i]) != prefix[i]) return false;
        return true;
    }
    // from is clamped to the size, so a start past the end finds nothing rather than failing.
    std::optional<std::size_t> find(std::string_view needle, std::size_t from) const {
        const std::string_view text(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
        const auto at = text.find(needle, std::min(from, text.size()));
        if (at == std::string_view::npos) return std::nullopt;
        return at;
    }

    ByteView bytes_;
    std::size_t at_ = 0;
};

// The first table entry listing the key wins.
std::optional<std::string> relabelled(const std::string& key) {
    for (const auto& relabel : relabels())
        if (std::find(relabel.labels.begin(), relabel.labels.end(), key) != relabel.labels.end())
            return std::string(relabel.encoding);
    return std::nullopt;
}

}  // namespace

// e.g. " UTF8 " is trimmed and lowered to "utf8", which is not in the table, so ICU opens it and
// its canonical name is swapped for the MIME or IANA name. An empty or unknown label gives
// nothing.
std::optional<std::string> encodingForLabel(std::string_view label) {
    const std::string key = asciiLowerTrimmed(label);
    if (key.empty()) return std::nullopt;
    if (auto encoding = relabelled(key)) return encoding;
    auto converter = openConverter(key);
    if (!converter) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const char* canonical = ucnv_getName(converter.get(), &status);
    if (U_FAILURE(status) || !canonical) return std::nullopt;
    // The name pages use for it where there is one ("Shift_JIS", not "ibm-943_P15A-2003").
    std::string name = canonical;
    // The MIME name is preferred, then the IANA name; if neither exists, ICU's canonical name is
    // kept.
    for (const char* standard : {"MIME", "IANA"}) {
        status = U_ZERO_ERROR;
        if (const char* named = ucnv_getStandardName(canonical, standard, &status); named && U_SUCCESS(status)) {
            name = named;
            break;
        }
    }
    // Another alias of ISO-8859-1 ("ibm-819") is read as browsers read its usual names.
    if (auto encoding = relabelled(asciiLowerTrimmed(name))) return encoding;
    return name;
}

std::optional<std::string> decodeToUtf8(ByteView bytes, std::string_view encoding) {
    auto converter = openConverter(encoding);
    if (!converter) return std::nullopt;
    // In pieces, so that no length has to fit ICU's 32-bit counts; the
    // default callback puts U+FFFD for what is not valid in the encoding.
    icu::UnicodeString text;
    // Each piece holds 16384 UTF-16 units; a larger input takes several passes.
    std::vector<UChar> buffer(16384);
    const char* source = reinterpret_cast<const char*>(bytes.data());
    const char* const end = source + bytes.size();
    for (;;) {
        UChar* target = buffer.data();
        UErrorCode status = U_ZERO_ERROR;
        // The converter keeps its state and source moves forward between calls, so each pass
        // continues where the last one stopped.
        ucnv_toUnicode(converter.get(), &target, buffer.data() + buffer.size(), &source, end, nullptr, true, &status);
        text.append(buffer.data(), static_cast<int32_t>(target - buffer.data()));
        // Overflow only means the buffer filled; its contents were appended, so the loop runs
        // again for the rest.
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status)) return std::nullopt;
        break;
    }
    return detail::toUtf8(text);
}

// e.g. 'text/html; Charset="UTF-8"' gives UTF-8: the name is matched ignoring case and space, and
// the quotes are removed.
std::optional<std::string> charsetParameter(std::string_view contentType) {
    // Parameters follow the media type, each "; name=value", the value perhaps quoted.
    std::size_t at = contentType.find(';');
    while (at != std::string_view::npos) {
        ++at;
        const auto end = contentType.find(';', at);
        std::string_view parameter = contentType.substr(at, end == std::string_view::npos ? end : end - at);
        const auto equals = parameter.find('=');
        if (equals != std::string_view::npos && asciiLowerTrimmed(parameter.substr(0, equals)) == "charset") {
            std::string_view value = asciiTrimmed(parameter.substr(equals + 1));
            // Quotes are removed only when they enclose the whole value.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            // The first charset parameter decides; an empty one gives nothing without looking at
            // later parameters.
            if (value.empty()) return std::nullopt;
            return std::string(value);
        }
        at = end;
    }
    return std::nullopt;
}

std::optional<std::string> prescanForMetaEncoding(ByteView bytes) { return Prescan(bytes).run(); }

DecodedDocument decodeHtmlDocument(ByteView bytes, const std::optional<std::string>& contentType) {
    // A failed decode still returns the chosen encoding and source, with empty text.
    const auto decodeAs = [&](std::string encoding, EncodingSource source, std::size_t skip) -> DecodedDocument {
        auto text = decodeToUtf8(bytes.subspan(skip), encoding);
        return {text.value_or(std::string()), std::move(encoding), source};
    };
    const auto starts = [&](std::initializer_list<unsigned char> mark) {
        return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
    };
    // A byte order mark takes precedence over everything else and is dropped from the decoded
    // text.
    if (starts({0xEF, 0xBB, 0xBF})) return decodeAs("UTF-8", EncodingSource::byteOrderMark, 3);
    if (starts({0xFE, 0xFF})) return decodeAs("UTF-16BE", EncodingSource::byteOrderMark, 2);
    if (starts({0xFF, 0xFE})) return decodeAs("UTF-16LE", EncodingSource::byteOrderMark, 2);

    // A header label that names no known encoding falls through to the meta prescan.
    if (contentType)
        if (auto label = charsetParameter(*contentType))
            if (auto encoding = encodingForLabel(*label)) return decodeAs(*encoding, EncodingSource::header, 0);
    if (auto encoding = prescanForMetaEncoding(bytes)) return decodeAs(*encoding, EncodingSource::meta, 0);

    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Valid UTF-8 is copied as is, with no conversion pass.
    if (isValidUtf8(text)) return {std::string(text), "UTF-8", EncodingSource::defaulted};
    // Every byte value gives some character in windows-1252 here, so this last step always yields
    // text.
    return decodeAs("windows-1252", EncodingSource::defaulted, 0);
}

}  // namespace platform::text
