// The servers the listener has started: one per connection, each with the
// connection on descriptors 0 and 1 and the log on 2, and nothing else open.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Starts server[0] with the arguments server for a connection from the
// peer address source; the child's pid, or -1 with errno set when it cannot
// be forked.  A source that a proxy reported (proxied) is given to the
// server as "-a source" before its own arguments.
pid_t start_server(const std::vector<std::string>& server, int connection, int log_fd,
                   const std::string& source, bool proxied);

// Collects every server that has ended and logs how it ended.
void reap_servers();

// How many servers are running.
size_t servers_running();

// How many servers are running for connections from source.
size_t servers_running_for(const std::string& source);
