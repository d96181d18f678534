#include "netio.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "layout.hpp"
#include "log.hpp"
#include "messages.hpp"
#include "sys/above_stderr.hpp"
#include "sys/keepalive.hpp"
#include "sys/service_port.hpp"

namespace {

int read_limit_seconds = 0;   // the limit set_read_limit set last
bool read_went_idle = false;  // the last read from the peer ran into it

// Standard input gets its own buffer before the first read.
void prepare_input(FILE* stream)
{
    static bool prepared = false;
    static char input_buffer[65536];
    if (prepared || stream != stdin)
        return;
    std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
    prepared = true;
}

// A transport by its network id; the device is the name shown when an
// endpoint cannot be opened on it.
struct transport {
    const char* netid;
    int family;
    const char* device;
};

constexpr transport transports[] = {
    {"tcp", AF_INET, "/dev/tcp"},
    {"tcp6", AF_INET6, "/dev/tcp6"},
};

const transport* transport_named(const std::string& netid)
{
    for (const transport& candidate : transports)
        if (netid == candidate.netid)
            return &candidate;
    return nullptr;
}

// The network selection order: the known ids of NETPATH in its order, or
// every transport when NETPATH is unset or empty.  Unknown ids are skipped.
std::vector<const transport*> selection_order()
{
    std::vector<const transport*> order;
    const char* netpath = std::getenv("NETPATH");
    if (netpath == nullptr || *netpath == '\0') {
        for (const transport& candidate : transports)
            order.push_back(&candidate);
        return order;
    }
    std::string ids = netpath;
    size_t start = 0;
    while (start <= ids.size()) {
        size_t colon = ids.find(':', start);
        if (colon == std::string::npos)
            colon = ids.size();
        const transport* known = transport_named(ids.substr(start, colon - start));
        if (known != nullptr)
            order.push_back(known);
        start = colon + 1;
    }
    return order;
}

// The addresses of the service on host over one transport; null when the
// host or the service is unknown there, with getaddrinfo's code in error.
addrinfo* lookup(const transport& candidate, const char* host, int port, int& error)
{
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = candidate.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    error = getaddrinfo(host, service, &hints, &found);
    if (error != 0)
        return nullptr;
    return found;
}

// The peer of the connection, for the words of a failure.
std::string peer_host;
int peer_port = 0;

bool selects(const char* network, const transport& candidate)
{
    return std::strcmp(network, "any") == 0 || std::strcmp(network, candidate.netid) == 0;
}

// The step's message goes to the request log, the user's words to the
// end of the run.
[[noreturn]] void connection_failed(const std::string& message, const std::string& told)
{
    log_line(message.c_str());
    note_failure(told);
    terminate(RC_NETWORK);
}

// Why no transport was taken: the host unknown everywhere, or known only on
// networks other than the one asked for.
void note_no_transport(const char* host, const char* network, bool resolved, int error)
{
    if (resolved)
        note_failure(msg_text(MSG_NO_ADDRESS_ON, host, network));
    else if (error == 0)
        note_failure(msg_text(MSG_NO_NETWORK, host));
    else
        note_failure(msg_text(MSG_UNKNOWN_HOST, host, gai_strerror(error)));
}

// The first word of a protocol line: the keyword a reply was awaited for.
std::string keyword_of(const char* line)
{
    size_t length = std::strcspn(line, " \n");
    return std::string(line, length);
}

[[noreturn]] void no_reply(const std::string& keyword, long got, int error)
{
    if (read_went_idle) {
        std::string idle = msg_text(MSG_NO_REPLY_WITHIN, read_limit_seconds);
        log_line(idle.c_str());
        log_line(msg_text(MSG_RC_NETWORK).c_str());
        note_failure(idle);
        terminate(RC_NETWORK);
    }
    log_line(msg_text(MSG_RC_NETWORK).c_str());
    if (got == 0)
        note_failure(
            msg_text(MSG_CLOSED_BEFORE_REPLY, peer_host.c_str(), peer_port, keyword.c_str()));
    else
        note_failure(msg_text(MSG_FAILED_BEFORE_REPLY, peer_host.c_str(), peer_port,
                              keyword.c_str(), std::strerror(error)));
    terminate(RC_NETWORK);
}

// A socket that stays off descriptors 0 to 2, so that making it standard
// input and output never leaves it as standard error, and close-on-exec in
// every copy but those two.
int open_endpoint(const transport& chosen)
{
    int endpoint = socket(chosen.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (endpoint != -1)
        endpoint = sys::move_above_stderr(endpoint);
    if (endpoint == -1) {
        int error = errno;
        connection_failed(msg_text(MSG_T_OPEN, chosen.device, error, error),
                          msg_text(MSG_NO_SOCKET, chosen.netid, std::strerror(error)));
    }
    return endpoint;
}

}  // namespace

int send_line(const char* text, FILE* stream)
{
    at_wait_point();
    std::fputs(text, stream);
    int result = std::fflush(stream);
    if (result == EOF)
        end_if_signalled();
    return result;
}

int send_bytes(const char* data, size_t length, FILE* stream)
{
    at_wait_point();
    std::fwrite(data, 1, length, stream);
    int result = std::fflush(stream);
    if (result == EOF)
        end_if_signalled();
    return result;
}

namespace {

// Takes what the stream already holds in its buffer, up to room bytes or
// through a newline, with one scan instead of a call per byte (the buffer
// pointers are glibc's FILE fields, as gnulib's freadptr reads them).
long take_buffered(FILE* stream, char* to, long room, bool& ended_line)
{
    long held = stream->_IO_read_end - stream->_IO_read_ptr;
    long count = held < room ? held : room;
    if (count <= 0)
        return 0;
    const void* newline = std::memchr(stream->_IO_read_ptr, '\n', static_cast<size_t>(count));
    if (newline != nullptr)
        count = static_cast<const char*>(newline) - stream->_IO_read_ptr + 1;
    std::memcpy(to, stream->_IO_read_ptr, static_cast<size_t>(count));
    stream->_IO_read_ptr += count;
    ended_line = newline != nullptr;
    return count;
}

}  // namespace

// The read limit has run out: the read failed with EAGAIN.
bool ran_idle(FILE* stream)
{
    return std::ferror(stream) && (errno == EAGAIN || errno == EWOULDBLOCK);
}

long read_piece(char* buffer, FILE* stream)
{
    prepare_input(stream);
    buffer[0] = '\0';
    // A piece cut off by the limit was handed out; the next read fails at
    // once instead of waiting a second time.
    if (read_went_idle)
        return -1;
    at_wait_point();
    long length = 0;
    while (length < LINE_SIZE - 1) {
        bool ended_line = false;
        length += take_buffered(stream, buffer + length, LINE_SIZE - 1 - length, ended_line);
        if (ended_line || length == LINE_SIZE - 1)
            break;
        int c = getc_unlocked(stream);
        if (c == EOF) {
            if (std::ferror(stream) && errno == EINTR) {
                std::clearerr(stream);
                end_if_signalled();
                continue;
            }
            read_went_idle = ran_idle(stream);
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

long take_held(char* buffer, long room, FILE* stream)
{
    prepare_input(stream);
    long held = stream->_IO_read_end - stream->_IO_read_ptr;
    long count = held < room ? held : room;
    if (count <= 0)
        return 0;
    std::memcpy(buffer, stream->_IO_read_ptr, static_cast<size_t>(count));
    stream->_IO_read_ptr += count;
    return count;
}

int set_read_limit(int fd, int seconds)
{
    timeval limit{};
    limit.tv_sec = seconds;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == -1)
        return -1;
    read_limit_seconds = seconds;
    return 0;
}

bool read_timed_out()
{
    return read_went_idle;
}

void note_read_timeout()
{
    read_went_idle = true;
}

int set_write_limit(int fd, int seconds)
{
    timeval limit{};
    limit.tv_sec = seconds;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void exchange_line(char* buffer, int trace)
{
    send_line(buffer, stdout);
    if (trace)
        log_line(msg_text(MSG_SENT, buffer).c_str());
    std::string keyword = keyword_of(buffer);
    long got = read_piece(buffer, stdin);
    if (got <= 0)
        no_reply(keyword, got, errno);
    if (trace)
        log_line(msg_text(MSG_RCVD, buffer).c_str());
}

// Binding needs no step of its own: connect gives the socket an address of
// the system's choice.  A socket has no modules to pop or push.
int net_connect(const char* host, const char* network)
{
    int port = sys::service_port(layout::service_name, layout::service_port);
    const transport* chosen = nullptr;
    addrinfo* addresses = nullptr;
    bool resolved = false;
    int lookup_error = 0;
    for (const transport* candidate : selection_order()) {
        addrinfo* found = lookup(*candidate, host, port, lookup_error);
        if (found == nullptr)
            continue;
        resolved = true;
        if (selects(network, *candidate)) {
            chosen = candidate;
            addresses = found;
            break;
        }
        freeaddrinfo(found);
    }
    if (chosen == nullptr) {
        log_line(msg_text(MSG_RC_BADHOST).c_str());
        note_no_transport(host, network, resolved, lookup_error);
        terminate(RC_BADHOST);
    }
    log_line(msg_text(MSG_FOUND_NETWORK, chosen->netid).c_str());
    peer_host = host;
    peer_port = port;

    int endpoint = open_endpoint(*chosen);
    int connected = connect(endpoint, addresses->ai_addr, addresses->ai_addrlen);
    int error = errno;
    freeaddrinfo(addresses);
    if (connected == -1)
        connection_failed(msg_text(MSG_T_CONNECT, error),
                          msg_text(MSG_CANNOT_CONNECT, host, port, std::strerror(error)));

    // A server that vanishes without a word is found out within about two
    // minutes of silence, also when no read limit is set.  A socket that
    // refuses keepalive is no failure.
    static_cast<void>(sys::keep_alive(endpoint));
    if (dup2(endpoint, STDIN_FILENO) == -1) {
        error = errno;
        connection_failed(msg_text(MSG_DUP2, "stdin", error),
                          msg_text(MSG_CANNOT_ATTACH, "input", std::strerror(error)));
    }
    if (dup2(endpoint, STDOUT_FILENO) == -1) {
        error = errno;
        connection_failed(msg_text(MSG_DUP2, "stdout", error),
                          msg_text(MSG_CANNOT_ATTACH, "output", std::strerror(error)));
    }
    return RC_OK;
}
