#pragma once

#include <string>
#include <utility>

namespace platform
{

// A platform operation's outcome: the value, and an error text that is empty
// on success. Callers decide whether the error matters; nothing here logs.
template <typename T> struct Result {
    T value{};
    std::string error;

    [[nodiscard]] bool ok() const { return error.empty(); }

    static Result failure(std::string text) { return Result{T{}, std::move(text)}; }
};

// "what: strerror(errnum)", the shape of every errno-based error text.
std::string errnoText(const std::string &what, int errnum);

} // namespace platform
