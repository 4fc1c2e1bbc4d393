/*
 * Maps pasteboard types to clipboard formats and back, stores typed data per item, keeps a bounded
 * log of text reads, and copies a whole pasteboard into items. Unknown strings pass through
 * unchanged both ways. TextReadLog numbers each read when asked and marks it when delivered.
 */
#include "platform/pasteboard/Pasteboard.h"

#include <algorithm>

namespace platform {

std::string clipboardFormatForType(std::string_view type) {
    if (type == pasteboard_type::plainText) return "text/plain";
    if (type == pasteboard_type::rtf) return "text/rtf";
    if (type == pasteboard_type::html) return "text/html";
    return std::string(type);
}

std::string typeForClipboardFormat(std::string_view format) {
    // Both forms map to plain text, but plain text maps back only to the bare one.
    if (format == "text/plain" || format == "text/plain;charset=utf-8") return std::string(pasteboard_type::plainText);
    if (format == "text/rtf") return std::string(pasteboard_type::rtf);
    if (format == "text/html") return std::string(pasteboard_type::html);
    return std::string(format);
}

const Bytes* PasteboardItem::data(std::string_view type) const {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const PasteboardEntry& e) { return e.type == type; });
    return it == entries.end() ? nullptr : &it->data;
}

void PasteboardItem::set(std::string_view type, Bytes data) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const PasteboardEntry& e) { return e.type == type; });
    // Replacing in place keeps each type at most once, in first-set order.
    if (it != entries.end())
        it->data = std::move(data);
    else
        entries.push_back({std::string(type), std::move(data)});
}

std::vector<std::string> PasteboardItem::types() const {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.type);
    return out;
}

std::int64_t TextReadLog::ask(std::vector<pid_t> readers, std::uint64_t x11Client) {
    // Numbers start at 1 and keep rising after the oldest kept entry is dropped beyond kKept.
    const std::int64_t number = ++counts_.asked;
    kept_.push_back({.number = number, .delivered = false, .readers = std::move(readers), .x11Client = x11Client});
    if (kept_.size() > kKept) kept_.pop_front();
    return number;
}

void TextReadLog::deliver(std::int64_t number) {
    // The count is the highest number delivered, not how many; a number already dropped only moves
    // the count.
    counts_.delivered = std::max(counts_.delivered, number);
    for (auto& read : kept_)
        if (read.number == number) read.delivered = true;
}

std::vector<Pasteboard::TextRead> TextReadLog::after(std::int64_t number) const {
    std::vector<Pasteboard::TextRead> out;
    for (const auto& read : kept_)
        if (read.number > number) out.push_back(read);
    return out;
}

std::vector<PasteboardItem> copyItems(const Pasteboard& pasteboard) {
    std::vector<PasteboardItem> items;
    const std::size_t count = pasteboard.itemCount();
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        PasteboardItem copy;
        for (const auto& type : pasteboard.types(i))
            if (auto data = pasteboard.data(i, type)) copy.entries.push_back({type, std::move(*data)});
        items.push_back(std::move(copy));
    }
    return items;
}

}  // namespace platform
