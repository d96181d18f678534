#include "printable.hpp"

#include <cstdio>

namespace {

bool is_c0_control(unsigned char byte)
{
    return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f;
}

bool is_c1_byte(unsigned char byte)
{
    return byte >= 0x80 && byte <= 0x9f;
}

bool is_continuation(unsigned char byte)
{
    return byte >= 0x80 && byte <= 0xbf;
}

// The continuation bytes that a UTF-8 lead byte announces.
int continuations_of(unsigned char lead)
{
    if (lead >= 0xc2 && lead <= 0xdf)
        return 1;
    if (lead >= 0xe0 && lead <= 0xef)
        return 2;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 3;
    return 0;
}

// Walks a text byte by byte and tells which bytes are controls.
class control_scan {
public:
    explicit control_scan(std::string_view text) : text_(text) {}

    bool is_control(size_t at)
    {
        auto byte = static_cast<unsigned char>(text_[at]);
        if (c1_pair_) {
            c1_pair_ = false;
            return true;
        }
        if (is_continuation(byte)) {
            if (continuations_ > 0) {
                --continuations_;
                return false;
            }
            return is_c1_byte(byte);
        }
        continuations_ = continuations_of(byte);
        if (byte == 0xc2 && at + 1 < text_.size() &&
            is_c1_byte(static_cast<unsigned char>(text_[at + 1]))) {
            c1_pair_ = true;
            continuations_ = 0;
            return true;
        }
        return is_c0_control(byte);
    }

private:
    std::string_view text_;
    int continuations_ = 0;
    bool c1_pair_ = false;
};

void append_octal(std::string& to, unsigned char byte)
{
    char code[5];
    std::snprintf(code, sizeof code, "\\%03o", byte);
    to += code;
}

}  // namespace

bool escape_controls(std::string_view text, std::string& escaped)
{
    control_scan scan(text);
    bool found = false;
    std::string result;
    for (size_t at = 0; at < text.size(); ++at) {
        bool control = scan.is_control(at);
        if (control && !found) {
            found = true;
            result.assign(text.substr(0, at));
        }
        if (control)
            append_octal(result, static_cast<unsigned char>(text[at]));
        else if (found)
            result += text[at];
    }
    if (found)
        escaped = std::move(result);
    return found;
}
