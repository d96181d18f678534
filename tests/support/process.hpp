// Running a program as a test drives it: argument vector, bytes on standard
// input, standard output and standard error captured, wait status decoded.
#pragma once

#include <string>
#include <vector>

struct process_result {
    int exit_code = -1;    // exit status, or -1 when ended by a signal
    int signal = 0;        // the signal that ended it, or 0
    std::string out;       // standard output, byte for byte
    std::string err;       // standard error
};

struct process_options {
    std::string input;                 // fed to standard input, then closed
    std::vector<std::string> env;      // NAME=VALUE pairs added to the environment
    std::string cwd;                   // working directory, empty: unchanged
};

// Runs argv[0] (a path) with argv, waits for it and returns what it did.
process_result run_process(const std::vector<std::string>& argv,
                           const process_options& options = {});

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Writes a whole file, replacing it; false on failure.
bool write_file(const std::string& path, const std::string& contents);
