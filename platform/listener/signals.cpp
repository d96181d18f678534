/*
 * Turns signals into records read from a non-blocking descriptor. signals_open blocks them first,
 * since otherwise their usual actions would still take place.
 */
#include "signals.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

int signals_open()
{
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return -1;
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &watched, nullptr) == -1)
        return -1;
    return signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
}

int signals_next(int signal_fd)
{
    signalfd_siginfo info{};
    ssize_t n = read(signal_fd, &info, sizeof info);
    // An empty queue and a failed read both give 0.
    if (n != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}
