// Running a program as a test drives it: argument vector, bytes on standard
// input, standard output and standard error captured, wait status decoded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct process_result {
    int exit_code = -1;      // exit status, or -1 when ended by a signal
    int signal = 0;          // the signal that ended it, or 0
    std::string out{};       // standard output, byte for byte
    std::string err{};       // standard error
    bool timed_out = false;  // killed because it outran its time limit
};

struct process_options {
    std::string input{};                   // fed to standard input, then closed
    std::vector<std::string> env{};        // NAME=VALUE pairs added to the environment
    std::string cwd{};                     // working directory, empty: unchanged
    std::chrono::milliseconds timeout{0};  // killed with SIGKILL after this; 0: no limit
    bool replace_env = false;              // env is the whole environment, not additions
    // Runs in the child with its signals reset and descriptors 0 to 2 in
    // place, before the others are closed and the working directory is
    // changed; false ends the child with status 127.
    std::function<bool()> in_child{};
};

// Runs argv[0] (a path) with argv, waits for it and returns what it did.
// A program that cannot be started ends with 127 and says why on stderr.
process_result run_process(const std::vector<std::string>& argv,
                           const process_options& options = {});

// Starts argv[0] with argv in the background, its standard input, output and
// error on the given descriptors (options.input is not used), and returns
// its pid once it runs the program (or has failed to), or -1 when it cannot
// be started.  With own_group it leads a process group of its own.  The
// caller waits for it.
pid_t spawn_process(const std::vector<std::string>& argv, const process_options& options, int in_fd,
                    int out_fd, int err_fd, bool own_group = false);

// env with the additions ("NAME=value"); an addition replaces an entry of
// the same name.
std::vector<std::string> merged_env(std::vector<std::string> env,
                                    const std::vector<std::string>& additions);

// Decodes a wait status into result.
void decode_wait_status(int status, process_result& result);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Writes a whole file, replacing it; false on failure.
bool write_file(const std::string& path, const std::string& contents);
