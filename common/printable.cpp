#include "printable.hpp"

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
    const char code[4] = {'\\', static_cast<char>('0' + (byte >> 6)),
                          static_cast<char>('0' + ((byte >> 3) & 7)),
                          static_cast<char>('0' + (byte & 7))};
    to.append(code, sizeof code);
}

}  // namespace

bool escape_controls(std::string_view text, std::string& escaped)
{
    control_scan scan(text);
    bool found = false;
    std::string result;
    size_t copied = 0;  // the bytes before this one are in result
    for (size_t at = 0; at < text.size(); ++at) {
        if (!scan.is_control(at))
            continue;
        if (!found)
            result.reserve(text.size() + 16);
        found = true;
        result.append(text.substr(copied, at - copied));
        append_octal(result, static_cast<unsigned char>(text[at]));
        copied = at + 1;
    }
    if (!found)
        return false;
    result.append(text.substr(copied));
    escaped = std::move(result);
    return true;
}
