#include "child.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "messages.hpp"
#include "sys/whole_write.hpp"

int wait_child(pid_t pid)
{
    int status = 0;
    wait_point waiting;
    for (;;) {
        if (waitpid(pid, &status, 0) != -1)
            return status;
        if (errno != EINTR)
            return -1;
        end_if_signalled();
    }
}

int go_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1)
        return -1;
    bool written = sys::write_whole(ends[1], "go\n", 3);
    close(ends[1]);
    if (!written) {
        close(ends[0]);
        return -1;
    }
    return ends[0];
}
