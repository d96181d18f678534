#include "netio.hpp"

#include <cerrno>
#include <string>

#include "log.hpp"
#include "messages.hpp"

namespace {

// Standard input gets its buffer before the first read, so that reading
// never allocates (a signal may end the run while a read waits).
void prepare_input(FILE* stream)
{
    static bool prepared = false;
    static char input_buffer[65536];
    if (prepared || stream != stdin)
        return;
    std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
    prepared = true;
}

}  // namespace

int send_line(const char* text, FILE* stream)
{
    wait_point waiting;
    std::fputs(text, stream);
    int result = std::fflush(stream);
    if (result == EOF && errno == EINTR)
        end_if_signalled();
    return result;
}

int send_bytes(const char* data, size_t length, FILE* stream)
{
    wait_point waiting;
    std::fwrite(data, 1, length, stream);
    int result = std::fflush(stream);
    if (result == EOF && errno == EINTR)
        end_if_signalled();
    return result;
}

long read_piece(char* buffer, FILE* stream)
{
    prepare_input(stream);
    wait_point waiting;
    long length = 0;
    while (length < LINE_SIZE - 1) {
        int c = getc_unlocked(stream);
        if (c == EOF) {
            if (std::ferror(stream) && errno == EINTR) {
                std::clearerr(stream);
                end_if_signalled();
                continue;
            }
            break;
        }
        buffer[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buffer[length] = '\0';
    if (length == 0 && std::ferror(stream))
        return -1;
    return length;
}

void exchange_line(char* buffer, int trace)
{
    send_line(buffer, stdout);
    if (trace)
        log_line(msg_text(MSG_SENT, buffer).c_str());
    if (read_piece(buffer, stdin) <= 0) {
        log_line(catmsg(MSG_RC_NETWORK));
        terminate(RC_NETWORK);
    }
    if (trace)
        log_line(msg_text(MSG_RCVD, buffer).c_str());
}

int net_connect(const char* /*host*/, const char* /*network*/)
{
    return RC_NETWORK;
}
