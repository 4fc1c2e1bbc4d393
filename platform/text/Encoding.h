#pragma once

// Text in the character encodings web pages declare, decoded with ICU's
// converters, and the way browsers decide which encoding a page is in.

#include <optional>
#include <string>
#include <string_view>

#include "platform/values/Bytes.h"

namespace platform::text {

// The encoding a label names, as browsers read labels (the WHATWG Encoding
// Standard): blanks around it and letter case do not count, and the labels
// of ASCII and ISO-8859-1 ("us-ascii", "latin1", "iso-8859-1" ...) name
// windows-1252, those of ISO-8859-9 windows-1254, those of ISO-8859-11 and
// TIS-620 windows-874, GB2312's GBK's gb18030, plain UTF-16's UTF-16LE.
// Other labels are looked up among ICU's converters. Nothing for a label
// that names no encoding this can decode.
std::optional<std::string> encodingForLabel(std::string_view label);

// `bytes` in `encoding` (a name or label ICU knows) as UTF-8. Each byte
// sequence that is not valid in the encoding becomes U+FFFD. Nothing when
// there is no converter for the encoding.
std::optional<std::string> decodeToUtf8(ByteView bytes, std::string_view encoding);

// Where the encoding of an HTML document came from.
enum class EncodingSource {
    byteOrderMark,
    header,    // the charset of the Content-Type header
    meta,      // a <meta> element within the first 1024 bytes
    defaulted  // none said: UTF-8 when the bytes are valid UTF-8, else windows-1252
};

struct DecodedDocument {
    std::string text;      // UTF-8, without a byte order mark
    std::string encoding;  // the encoding it was decoded from
    EncodingSource source = EncodingSource::defaulted;
};

// An HTML document's bytes as text, in the encoding browsers would use: a
// byte order mark decides first, then the charset of the Content-Type
// header, then a <meta charset> or <meta http-equiv="Content-Type"> found
// by the HTML standard's prescan of the first 1024 bytes, then the default.
// Labels that name no encoding are passed over.
DecodedDocument decodeHtmlDocument(ByteView bytes, const std::optional<std::string>& contentType);

// The charset parameter of a Content-Type header value, unquoted; nothing when it has none.
std::optional<std::string> charsetParameter(std::string_view contentType);
// The encoding a <meta> element within the first 1024 bytes declares, as the
// HTML standard's prescan finds it, named as encodingForLabel names it
// (UTF-16 declared there means UTF-8).
std::optional<std::string> prescanForMetaEncoding(ByteView bytes);

}  // namespace platform::text
