// Printf formats checked against their arguments while compiling: a
// message's default text and the arguments a call gives with it must agree,
// or the build stops.  The same reading of a format tells at run time
// whether a catalog text reads the arguments its default reads.
#pragma once

#include <cstddef>
#include <type_traits>

#include "message_def.hpp"

namespace format_check {

// One conversion: its length modifiers and its letter.  The letter is '?'
// for a form that reads arguments of its own ('*' widths, positional '$'),
// writes through one ('n') or has more length modifiers than any form.
struct conversion {
    char length[3] = {};
    char kind = '\0';
};

constexpr bool one_of(char c, const char* set)
{
    for (; *set != '\0'; ++set)
        if (c == *set)
            return true;
    return false;
}

// The conversion at or after p into found; the place after it, or null
// when the format holds no further conversion.
constexpr const char* next_conversion(const char* p, conversion& found)
{
    for (; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p != '\0' && one_of(*p, "-+ #0123456789."))
            ++p;
        found = conversion{};
        std::size_t lengths = 0;
        for (; *p != '\0' && one_of(*p, "hlLqjzt"); ++p, ++lengths)
            if (lengths < 2)
                found.length[lengths] = *p;
        if (*p == '\0')
            return nullptr;
        bool unsafe = lengths > 2 || one_of(*p, "*$n");
        found.kind = unsafe ? '?' : *p;
        return p + 1;
    }
    return nullptr;
}

constexpr bool same_conversion(const conversion& a, const conversion& b)
{
    return a.kind == b.kind && a.length[0] == b.length[0] && a.length[1] == b.length[1];
}

// Whether two formats read the same arguments in the same order.
constexpr bool same_conversions(const char* a, const char* b)
{
    conversion from_a, from_b;
    for (;;) {
        a = next_conversion(a, from_a);
        b = next_conversion(b, from_b);
        if (a == nullptr || b == nullptr)
            return a == b;
        if (!same_conversion(from_a, from_b))
            return false;
    }
}

constexpr bool is_length(const conversion& c, const char* length)
{
    return c.length[0] == length[0] && (length[0] == '\0' || c.length[1] == length[1]);
}

// The type a conversion is checked against: a text given as a writable
// array or pointer counts as a text.
template <typename T>
struct argument {
    using type = std::decay_t<T>;
};
template <>
struct argument<char*> {
    using type = const char*;
};
template <typename T>
using argument_t = typename argument<std::decay_t<T>>::type;

// Whether an argument of type T is what conversion c reads.
template <typename T>
constexpr bool fits(const conversion& c)
{
    using given = argument_t<T>;
    constexpr bool is_int = std::is_same_v<given, int> || std::is_same_v<given, short> ||
                            std::is_same_v<given, signed char> || std::is_same_v<given, char>;
    if (one_of(c.kind, "di"))
        return (is_length(c, "") && is_int) || (is_length(c, "l") && std::is_same_v<given, long>) ||
               (is_length(c, "ll") && std::is_same_v<given, long long>);
    if (one_of(c.kind, "uxXo"))
        return (is_length(c, "") && std::is_same_v<given, unsigned>) ||
               (is_length(c, "l") && std::is_same_v<given, unsigned long>) ||
               (is_length(c, "ll") && std::is_same_v<given, unsigned long long>) ||
               (is_length(c, "z") && std::is_same_v<given, std::size_t>);
    if (c.kind == 'c')
        return is_length(c, "") && is_int;
    if (c.kind == 's')
        return is_length(c, "") && std::is_same_v<given, const char*>;
    return false;
}

// Never defined: a call reached while compiling stops the build, and the
// name says why.
void format_has_fewer_conversions_than_arguments();
void format_has_more_conversions_than_arguments();
void argument_type_does_not_match_its_conversion();

template <typename... Args>
consteval void check(const char* format)
{
    const char* rest = format;
    conversion found;
    (
        [&] {
            rest = rest == nullptr ? nullptr : next_conversion(rest, found);
            if (rest == nullptr)
                format_has_fewer_conversions_than_arguments();
            if (!fits<Args>(found))
                argument_type_does_not_match_its_conversion();
        }(),
        ...);
    if (rest != nullptr && next_conversion(rest, found) != nullptr)
        format_has_more_conversions_than_arguments();
}

// A message whose default text reads arguments of the types Args, checked
// where a call names it.
template <typename... Args>
struct checked_message {
    consteval checked_message(const message_def& message)
        : number(message.number), text(message.text)
    {
        check<Args...>(message.text);
    }
    int number;
    const char* text;
};

// A format that reads arguments of the types Args, checked where a call
// gives it.
template <typename... Args>
struct checked_format {
    consteval checked_format(const char* format) : text(format) { check<Args...>(format); }
    const char* text;
};

}  // namespace format_check
