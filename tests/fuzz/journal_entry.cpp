// The journal entry encoder against a decoder of the native protocol: the
// entry holds exactly PRIORITY and then MESSAGE, with the priority in decimal
// and the message's bytes unchanged, in the length-prefixed form exactly
// when the message holds a line feed.

#include "platform/journal.hpp"

#include "property.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{

struct Field {
    std::string name;
    std::string value;
    bool binary = false;
};

// The native protocol: "NAME=value\n", or "NAME\n", a 64-bit little-endian
// length, the value and "\n". Nothing when the entry is not well formed.
std::optional<std::vector<Field>> decode(std::string_view entry)
{
    std::vector<Field> fields;
    while (!entry.empty()) {
        const std::size_t end = entry.find_first_of("=\n");
        if (end == std::string_view::npos || end == 0)
            return std::nullopt;
        Field field{std::string(entry.substr(0, end)), {}, entry[end] == '\n'};
        entry.remove_prefix(end + 1);
        if (!field.binary) {
            const std::size_t newline = entry.find('\n');
            if (newline == std::string_view::npos)
                return std::nullopt;
            field.value = entry.substr(0, newline);
            entry.remove_prefix(newline + 1);
        } else {
            if (entry.size() < 8)
                return std::nullopt;
            uint64_t length = 0;
            for (int byte = 7; byte >= 0; --byte)
                length = (length << 8) |
                         static_cast<unsigned char>(entry[static_cast<std::size_t>(byte)]);
            entry.remove_prefix(8);
            if (entry.size() < length + 1 || entry[length] != '\n')
                return std::nullopt;
            field.value = entry.substr(0, length);
            entry.remove_prefix(length + 1);
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte is the priority (any int the caller could pass, in the
    // range of a byte either side of zero), the rest the message.
    const int priority = static_cast<signed char>(data[0]);
    const std::string_view message(reinterpret_cast<const char *>(data + 1), size - 1);

    using fuzzing::check;
    const std::string entry = platform::encodeJournalEntry(priority, message);
    const auto fields = decode(entry);
    check(fields && fields->size() == 2, "the entry decodes to exactly two fields");
    const Field &first = (*fields)[0];
    const Field &second = (*fields)[1];
    check(first.name == "PRIORITY" && !first.binary && first.value == std::to_string(priority),
          "PRIORITY comes first, in decimal");
    check(second.name == "MESSAGE" && second.value == message,
          "MESSAGE comes second, with the message's bytes");
    check(second.binary == (message.find('\n') != std::string_view::npos),
          "MESSAGE is length-prefixed exactly when it holds a line feed");
    return 0;
}
