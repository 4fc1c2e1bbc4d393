// Web pages as the article cleaner's fetch gets them: the page's bytes
// decoded in the encoding its byte order mark, its server's Content-Type or
// a <meta> element in its head declares.
//
// The input's first line is the Content-Type header (an empty line: none),
// the rest the page. Beyond crashes it checks that the text is valid UTF-8,
// that a page of valid UTF-8 that declares nothing comes out as it is, and
// that an encoding named is one that can be decoded.

#include "fuzz/FuzzSupport.h"
#include "platform/text/Encoding.h"
#include "platform/text/Unicode.h"

using namespace parlowen::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    const auto parts = input.split("\n", 2);
    std::optional<std::string> contentType;
    if (!parts[0].empty()) contentType = std::string(parts[0]);
    const std::string_view page = parts.size() > 1 ? parts[1] : std::string_view();

    const auto decoded = platform::text::decodeHtmlDocument(platform::asBytes(page), contentType);
    check(platform::text::isValidUtf8(decoded.text), "a decoded page is not valid UTF-8");
    check(platform::text::decodeToUtf8(platform::asBytes("<p>"), decoded.encoding).has_value(),
          "a page was decoded in an encoding that has no converter");
    if (decoded.source == platform::text::EncodingSource::defaulted && platform::text::isValidUtf8(page))
        check(decoded.text == page, "a page of valid UTF-8 that declares nothing came out changed");
    if (auto meta = platform::text::prescanForMetaEncoding(platform::asBytes(page)))
        check(platform::text::encodingForLabel(*meta) == meta, "the prescan named an encoding by another name");
    return 0;
}
