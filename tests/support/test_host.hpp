// One test host: a long-lived process in the network namespace of its test
// network, with its own node name (UTS namespace) and its own mount
// namespace, built by host_setup.  Commands run on it join those three
// namespaces; its files are reachable from the test as /proc/<pid>/root/...
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "background_process.hpp"
#include "call_record.hpp"
#include "host_setup.hpp"
#include "process.hpp"
#include "sys/unique_fd.hpp"

namespace testhost {

struct host_address {
    std::string ipv4;  // on lo of the network, e.g. 127.0.0.10
    std::string ipv6;  // e.g. fd00::10
};

struct host_runtime {
    std::vector<std::string> env;           // environment of every command
    std::chrono::milliseconds run_timeout;  // default limit of run()
    int pid_fd;                             // the network's PID namespace
};

class test_host {
public:
    // Starts the host process and builds the host; throws std::runtime_error
    // with what failed.
    test_host(int net_fd, const host_plan& plan, host_address address, host_runtime runtime);
    ~test_host();  // ends the background processes and the host process
    test_host(const test_host&) = delete;
    test_host& operator=(const test_host&) = delete;

    const std::string& name() const { return name_; }
    const std::string& ipv4() const { return address_.ipv4; }
    const std::string& ipv6() const { return address_.ipv6; }
    pid_t pid() const { return pid_; }
    int net_fd() const { return net_.get(); }

    // The path by which the test reaches a file of the host.
    std::string path(const std::string& inside) const;

    // Runs argv on the host as root and waits, as run_process does.  The
    // environment is the host's (PATH, NLSPATH, sanitizer settings) with
    // options.env added, or options.env alone with replace_env; the working
    // directory, when given, is the host's.  Without a timeout of its own a
    // run is killed after the network's run_timeout.
    process_result run(const std::vector<std::string>& argv, process_options options = {}) const;

    // Starts argv on the host in the background; options.input, when given,
    // is its standard input (else /dev/null).  The host owns the process and
    // ends it at teardown at the latest.
    background_process& spawn(const std::vector<std::string>& argv, process_options options = {});

    std::string read_file(const std::string& inside) const;
    bool write_file(const std::string& inside, const std::string& contents,
                    mode_t mode = 0644) const;
    bool make_directory(const std::string& inside, mode_t mode = 0755) const;  // with parents
    bool change_mode(const std::string& inside, mode_t mode) const;
    // Copies a file or directory tree of the real machine (the build or
    // source tree) to the path inside the host.
    bool copy_tree(const std::string& from, const std::string& inside) const;

    // A TCP connection from inside the host's network (see host_socket.hpp).
    sys::unique_fd connect_tcp(const std::string& address, int port) const;
    testing::AssertionResult wait_for_port(
        const std::string& address, int port,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The calls of the recorder called by name (the last part of the path
    // it stands at) on this host, oldest first; throws std::runtime_error on
    // a record that does not parse.  mail_calls: those of the mail command.
    std::vector<recorded_call> recorded_calls(const std::string& name) const;
    std::vector<mail_call> mail_calls() const;
    // Forgets the calls recorded so far under name.
    bool clear_recorded_calls(const std::string& name) const;
    // What the recorder called by name writes to standard output.
    bool set_recorder_reply(const std::string& name, const std::string& text) const;

    // The names in the admin directory other than the central log and the
    // defaults file, sorted: request logs not (yet) appended and removed.
    std::vector<std::string> leftover_request_logs() const;

private:
    bool enter() const;
    process_options on_host(process_options options) const;

    std::string name_;
    host_address address_;
    host_runtime runtime_;
    pid_t pid_ = -1;
    sys::unique_fd net_;
    sys::unique_fd uts_;
    sys::unique_fd mnt_;
    std::vector<std::unique_ptr<background_process>> spawned_;
};

}  // namespace testhost
