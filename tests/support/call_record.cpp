/*
 * Writes a recorded call as text and parses it back. Formatting and parsing follow the same field
 * order, so a change to one needs the same change in the other. The parser moves a single position
 * through the text, and each read either consumes a whole field or leaves the position where it
 * was.
 */
#include "call_record.hpp"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace testhost {

namespace {

// The count makes the bytes safe to hold newlines: key "arg" with "a b" gives "arg 3\na b\n".
void put_bytes(std::string& out, const char* key, const std::string& bytes)
{
    out += key;
    out += ' ';
    out += std::to_string(bytes.size());
    out += '\n';
    out += bytes;
    out += '\n';
}

// Reads a text by position: "key number\n" lines and counted byte runs.
class record_reader {
public:
    // Only a reference is kept, so the text must outlive the reader.
    explicit record_reader(const std::string& text) : text_(text) {}

    bool at_end() const { return position_ == text_.size(); }

    // Reads "key n\n"; false when the next line is not of that key.
    bool number(const std::string& key, unsigned long& value)
    {
        size_t line_end = text_.find('\n', position_);
        if (line_end == std::string::npos)
            return false;
        std::string_view line(text_.data() + position_, line_end - position_);
        // The line must be longer than key and space, so at least one character is left for the
        // number.
        if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key ||
            line[key.size()] != ' ')
            return false;
        std::string_view digits = line.substr(key.size() + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The number must fill the rest of the line: "12x" stops at the x and is refused.
        if (error != std::errc() || end != digits.data() + digits.size())
            return false;
        position_ = line_end + 1;
        return true;
    }

    // Reads "key len\n" and the len bytes with their closing newline.
    bool bytes(const std::string& key, std::string& value)
    {
        size_t start = position_;
        unsigned long length = 0;
        // Length is compared with what is left before it is subtracted, so the unsigned
        // subtraction can't wrap. For "arg 3\na b\n" the position is 6 and 4 bytes are left: 3 for
        // the value, 1 for the newline.
        if (!number(key, length) || length > text_.size() - position_ ||
            text_.size() - position_ - length < 1 || text_[position_ + length] != '\n') {
            // number has already passed the count line, so the position goes back to the field's
            // start.
            position_ = start;
            return false;
        }
        value.assign(text_, position_, length);
        position_ += length + 1;
        return true;
    }

    // True when the next line starts with "key ".
    bool next_is(const std::string& key) const
    {
        // The space keeps "arg" from matching an "argv0" line.
        return text_.compare(position_, key.size() + 1, key + ' ') == 0;
    }

private:
    const std::string& text_;
    size_t position_ = 0;
};

}  // namespace

std::string call_record_dir(const std::string& name)
{
    return std::string(call_records_root) + "/" + name;
}

std::string call_reply_file(const std::string& name)
{
    return std::string(call_records_root) + "/" + name + ".reply";
}

std::string format_call_record(const recorded_call& call)
{
    std::string out = "uid " + std::to_string(call.uid) + "\n";
    out += "gid " + std::to_string(call.gid) + "\n";
    put_bytes(out, "fds", call.fds);
    put_bytes(out, "env", call.env);
    put_bytes(out, "argv0", call.argv0);
    for (const std::string& arg : call.args)
        put_bytes(out, "arg", arg);
    put_bytes(out, "input", call.input);
    return out;
}

std::optional<recorded_call> parse_call_record(const std::string& text)
{
    record_reader reader(text);
    recorded_call call;
    unsigned long uid = 0;
    unsigned long gid = 0;
    // fds and env may be absent, but one that is present must be well formed.
    if (!reader.number("uid", uid) || !reader.number("gid", gid) ||
        (reader.next_is("fds") && !reader.bytes("fds", call.fds)) ||
        (reader.next_is("env") && !reader.bytes("env", call.env)) ||
        !reader.bytes("argv0", call.argv0))
        return std::nullopt;
    call.uid = static_cast<uid_t>(uid);
    call.gid = static_cast<gid_t>(gid);
    while (reader.next_is("arg")) {
        std::string arg;
        if (!reader.bytes("arg", arg))
            return std::nullopt;
        call.args.push_back(arg);
    }
    // Text left after the input makes the whole record invalid.
    if (!reader.bytes("input", call.input) || !reader.at_end())
        return std::nullopt;
    // The file member stays empty, as the text doesn't hold the record's name.
    return call;
}

std::string call_record_name()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char name[64];
    // For 12 s, 5 ns and pid 77 this gives "0000000012.000000005.77".
    std::snprintf(name, sizeof name, "%010lld.%09ld.%ld", static_cast<long long>(now.tv_sec),
                  now.tv_nsec, static_cast<long>(getpid()));
    return name;
}

}  // namespace testhost
