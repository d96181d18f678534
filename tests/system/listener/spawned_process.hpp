// A program that a test starts and leaves running (a listener), with its
// standard input from /dev/null and its standard output and error in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class spawned_process {
public:
    spawned_process() = default;
    spawned_process(const spawned_process&) = delete;
    spawned_process& operator=(const spawned_process&) = delete;
    ~spawned_process();   // kills and collects it when it still runs

    // Starts argv[0] (a path).  With odd_signals it starts with SIGHUP
    // ignored and SIGUSR1 blocked, which it must not pass on.
    bool start(const std::vector<std::string>& argv, const std::string& output_path,
               bool odd_signals = false);

    pid_t pid() const { return pid_; }
    bool send_signal(int number) const;

    // The wait status once it has ended, or -1 when it is still running
    // after timeout.
    int wait_for_end(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
};
