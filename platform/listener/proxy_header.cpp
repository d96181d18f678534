/*
 * Works out, from the bytes gathered so far, how many more may be read and what they mean. A
 * caller alternates proxy_bytes_wanted and proxy_parse on one proxy_reading, which neither
 * changes: the caller appends the bytes and raises have. Both functions choose the version by its
 * opening bytes; version 1 then goes through its line and fields, version 2 through its fixed
 * part, block length and addresses. source is meaningful only when the result is proxied.
 */
#include "proxy_header.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr unsigned char v2_signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                            0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr char v1_prefix[] = "PROXY ";
// Without the NUL that ends the literal.
constexpr size_t v1_prefix_length = sizeof v1_prefix - 1;
// The shortest header of either version, "PROXY UNKNOWN\r\n": this much can
// always be read at once.
constexpr size_t shortest_header = 15;

constexpr unsigned char v2_tcp4 = 0x11;
constexpr unsigned char v2_tcp6 = 0x21;
// Two addresses and two ports: 4 + 4 + 2 + 2 bytes for IPv4, 16 + 16 + 2 + 2 for IPv6.
constexpr size_t v2_tcp4_block = 12;
constexpr size_t v2_tcp6_block = 36;

// Compares only the bytes already there, so "PRO" passes for "PROXY " and an empty reading passes
// for anything. A caller that needs the whole prefix must check have as well.
bool starts_like(const proxy_reading& reading, const void* prefix, size_t length)
{
    size_t compared = reading.have < length ? reading.have : length;
    return memcmp(reading.bytes, prefix, compared) == 0;
}

bool is_v1(const proxy_reading& reading)
{
    return starts_like(reading, v1_prefix, v1_prefix_length);
}

bool is_v2(const proxy_reading& reading)
{
    return starts_like(reading, v2_signature, sizeof v2_signature);
}

// The length is big-endian in bytes 14 and 15: 0x01 0x04 gives 260. The fixed 16 bytes must have
// been read first.
size_t v2_block_length(const proxy_reading& reading)
{
    return static_cast<size_t>(reading.bytes[14]) << 8 | reading.bytes[15];
}

// Looking at the last byte is enough: after the first 15 bytes the line is read one byte at a
// time, so reading stops as soon as a line feed arrives.
bool v1_line_ended(const proxy_reading& reading)
{
    return reading.have >= 2 && reading.bytes[reading.have - 1] == '\n';
}

proxy_state malformed(std::string& error, const std::string& reason)
{
    error = reason;
    return proxy_state::malformed;
}

// Gives at least one field, even for empty text. Two spaces in a row give an empty field between
// them, which later upsets the count or the checks. The views point into text and must not outlive
// it.
std::vector<std::string_view> split_fields(std::string_view text)
{
    std::vector<std::string_view> fields;
    size_t at = 0;
    for (;;) {
        size_t space = text.find(' ', at);
        fields.push_back(text.substr(at, space == std::string_view::npos ? space : space - at));
        if (space == std::string_view::npos)
            return fields;
        at = space + 1;
    }
}

// A port in decimal, 0 to 65535, without a sign or a leading zero.
bool parse_port(std::string_view text, uint16_t& port)
{
    // Five digits at most keep value within 99999, so it cannot overflow before the range check.
    // "0" passes, "080" does not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return false;
    unsigned value = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size() || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// source is written only once the address has parsed. The copy into a string supplies the closing
// NUL that inet_pton needs and a view lacks.
bool set_v4(std::string_view address, uint16_t port, proxy_source& source)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (inet_pton(AF_INET, std::string(address).c_str(), &v4.sin_addr) != 1)
        return false;
    memcpy(&source.address, &v4, sizeof v4);
    source.length = sizeof v4;
    return true;
}

bool set_v6(std::string_view address, uint16_t port, proxy_source& source)
{
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (inet_pton(AF_INET6, std::string(address).c_str(), &v6.sin6_addr) != 1)
        return false;
    memcpy(&source.address, &v6, sizeof v6);
    source.length = sizeof v6;
    return true;
}

// "TCP4 192.0.2.7 198.51.100.1 40312 7117", "TCP6 ...", or "UNKNOWN" and
// anything; fields are separated by exactly one space.
proxy_state parse_v1_fields(std::string_view line, proxy_source& source, std::string& error)
{
    // This also keeps out a NUL, at which inet_pton would take the address to end, ignoring the
    // rest of the field.
    for (char c : line)
        if (c < 0x20 || c > 0x7e)
            return malformed(error, "version 1 line holds a control byte");
    std::vector<std::string_view> fields = split_fields(line);
    if (fields[0] == "UNKNOWN")
        return proxy_state::local;
    if (fields.size() != 5)
        return malformed(error,
                         "version 1 line has " + std::to_string(fields.size()) + " fields, not 5");
    uint16_t source_port = 0;
    uint16_t target_port = 0;
    if (!parse_port(fields[3], source_port) || !parse_port(fields[4], target_port))
        return malformed(error, "version 1 line has a bad port");
    bool fits = false;
    // The target is parsed only to check it and is then dropped. When it is bad, source may
    // already be filled.
    proxy_source target;
    if (fields[0] == "TCP4")
        fits = set_v4(fields[1], source_port, source) && set_v4(fields[2], target_port, target);
    else if (fields[0] == "TCP6")
        fits = set_v6(fields[1], source_port, source) && set_v6(fields[2], target_port, target);
    else
        return malformed(error, "version 1 line has an unknown protocol");
    if (!fits)
        return malformed(error, "version 1 line has a bad address");
    return proxy_state::proxied;
}

proxy_state parse_v1(const proxy_reading& reading, proxy_source& source, std::string& error)
{
    const char* text = reinterpret_cast<const char*>(reading.bytes);
    std::string_view seen(text, reading.have);
    // The first CR or LF must begin the ending, and the ending must be the last thing read. "PROXY
    // UNKNOWN\r\n" has end at 13 and 15 bytes, so it is ended; with 14 bytes the lone CR may still
    // get its LF, so that is not yet an error.
    size_t end = seen.find_first_of("\r\n");
    bool ended = end != std::string_view::npos && end + 1 < seen.size() && seen[end] == '\r' &&
                 seen[end + 1] == '\n' && end + 2 == seen.size();
    if (end != std::string_view::npos && !ended && !(seen[end] == '\r' && end + 1 == seen.size()))
        return malformed(error, "version 1 line does not end in CR LF");
    if (!ended)
        return reading.have >= proxy_v1_max
                   ? malformed(error, "version 1 line longer than 107 bytes")
                   : proxy_state::more;
    // Leaves the text between prefix and CR: for "PROXY UNKNOWN\r\n", 7 characters from offset 6.
    return parse_v1_fields(seen.substr(v1_prefix_length, end - v1_prefix_length), source, error);
}

// The extensions after the addresses: each a type, a length and its bytes,
// ending exactly at the end of the block.
bool extensions_fit(const unsigned char* at, size_t length)
{
    while (length > 0) {
        if (length < 3)
            return false;
        size_t value_length = static_cast<size_t>(at[1]) << 8 | at[2];
        // length is at least 3 here, so the subtraction cannot wrap. With 7 bytes left, a value of
        // 4 fits exactly and one of 5 is refused.
        if (value_length > length - 3)
            return false;
        at += 3 + value_length;
        length -= 3 + value_length;
    }
    return true;
}

proxy_state parse_v2_addresses(const unsigned char* block, size_t length, unsigned char family,
                               proxy_source& source, std::string& error)
{
    size_t addresses = family == v2_tcp4 ? v2_tcp4_block : v2_tcp6_block;
    // Must come before the subtraction below, which would wrap for a short block.
    if (length < addresses)
        return malformed(error, "version 2 address block too short");
    if (!extensions_fit(block + addresses, length - addresses))
        return malformed(error, "version 2 extensions do not fit the block");
    // The source port is the first of the two ports that close the addresses, at offset 8 for IPv4
    // and 32 for IPv6. Bytes 0x9D 0x78 give 40312.
    uint16_t port = static_cast<uint16_t>(block[addresses - 4] << 8 | block[addresses - 3]);
    if (family == v2_tcp4) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        memcpy(&v4.sin_addr, block, 4);
        memcpy(&source.address, &v4, sizeof v4);
        source.length = sizeof v4;
    } else {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        memcpy(&v6.sin6_addr, block, 16);
        memcpy(&source.address, &v6, sizeof v6);
        source.length = sizeof v6;
    }
    return proxy_state::proxied;
}

proxy_state parse_v2(const proxy_reading& reading, proxy_source& source, std::string& error)
{
    if (reading.have < proxy_v2_fixed)
        return proxy_state::more;
    size_t length = v2_block_length(reading);
    // Checked before waiting for the block, since a larger one could never fit the buffer and
    // would be awaited in vain.
    if (length > proxy_v2_block_max)
        return malformed(error, "version 2 address block of " + std::to_string(length) +
                                    " bytes, more than 512");
    // The whole block is awaited even when the answer will be local, so that none of it is left on
    // the socket for the server to read.
    if (reading.have < proxy_v2_fixed + length)
        return proxy_state::more;
    unsigned char version = reading.bytes[12] >> 4;
    unsigned char command = reading.bytes[12] & 0x0f;
    unsigned char family = reading.bytes[13];
    if (version != 2)
        return malformed(error, "version " + std::to_string(version) + " in a version 2 header");
    if (command == 0)
        return proxy_state::local;
    if (command != 1)
        return malformed(error, "unknown version 2 command " + std::to_string(command));
    // A family of 0 names no address, so the proxy's own address counts, as for the local command.
    if (family == 0)
        return proxy_state::local;
    if (family != v2_tcp4 && family != v2_tcp6) {
        char text[64];
        snprintf(text, sizeof text, "version 2 family and transport 0x%02x, not TCP", family);
        return malformed(error, text);
    }
    return parse_v2_addresses(reading.bytes + proxy_v2_fixed, length, family, source, error);
}

}  // namespace

// Reads in steps that cannot overrun. A version 2 header for IPv4 without extensions takes 15,
// then 1, then 12 bytes, 28 in all; a version 1 line takes 15, then one byte at a time, because
// its length is unknown until it ends. 0 means that proxy_parse can already give its verdict, good
// or bad.
size_t proxy_bytes_wanted(const proxy_reading& reading)
{
    if (reading.have < shortest_header)
        return shortest_header - reading.have;
    if (is_v1(reading))
        return v1_line_ended(reading) || reading.have >= proxy_v1_max ? 0 : 1;
    if (!is_v2(reading))
        return 0;
    if (reading.have < proxy_v2_fixed)
        return proxy_v2_fixed - reading.have;
    size_t total = proxy_v2_fixed + v2_block_length(reading);
    if (total > proxy_header_max || total <= reading.have)
        return 0;
    return total - reading.have;
}

// An empty reading would match both versions; from one byte on, 'P' and 0x0D tell them apart. The
// length checks keep parse_v1 from cutting off a prefix that has not fully arrived.
proxy_state proxy_parse(const proxy_reading& reading, proxy_source& source, std::string& error)
{
    if (reading.have == 0)
        return proxy_state::more;
    if (is_v1(reading))
        return reading.have < v1_prefix_length ? proxy_state::more
                                               : parse_v1(reading, source, error);
    if (is_v2(reading))
        return reading.have < sizeof v2_signature ? proxy_state::more
                                                  : parse_v2(reading, source, error);
    return malformed(error, "no PROXY protocol signature");
}
