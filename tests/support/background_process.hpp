// A program started in the background on a test host, such as a listener:
// its output goes to files, and it can be signalled, waited for and stopped.
// It leads its own process group, so its children can be ended with it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "process.hpp"

namespace testhost {

class background_process {
public:
    background_process(pid_t pid, std::string out_path, std::string err_path);
    ~background_process();  // kills its process group if it is still running
    background_process(const background_process&) = delete;
    background_process& operator=(const background_process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    bool signal(int number) const;  // to the process only

    // Waits for it to end; after limit it is killed and the result says
    // timed_out.  The result holds all it wrote.  Later calls return the same.
    process_result wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    process_result stop(int number = SIGTERM,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

    std::string out() const;  // what it has written so far
    std::string err() const;

private:
    bool reap(int flags);

    pid_t pid_;
    std::string out_path_;
    std::string err_path_;
    bool ended_ = false;
    process_result result_;
};

}  // namespace testhost
