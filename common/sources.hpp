// The node name, location specifications and the inspection of package sources.
#pragma once

#include <string>

enum source_kind {
    SRC_DIRECTORY = 1,
    SRC_DATASTREAM = 2,
    SRC_NONE = 3,
    SRC_SET = 4,
};

inline constexpr char DATASTREAM_HEADER[] = "# PaCkAgE DaTaStReAm";

// This host's node name, looked up once; exits with 102 when uname fails.
const char* local_node();

// Splits host:path; 0, or 111 (outputs untouched) when there is no usable form.
// The host is the text before the first colon, or an IPv6 literal in
// brackets: "[fd00::2]:/path", "[::1]:".
int parse_location(const char* spec, std::string& host, std::string& path);

// Kind of source that path and package denote.  When path is a directory the
// package text is cut at its first space.  A package word holding "/", or
// "." or "..", denotes nothing (SRC_NONE).
int classify_source(const std::string& path, std::string& package);

// A character device that gives no first line within seconds (0, the
// start: no limit) is no datastream.  While it is waited for, a peer on
// standard input (a socket) that closes or shuts down its side ends the
// run with RC_CLOSED.
void limit_device_wait(int seconds);

// " m1 m2 ... ": the members named in path/package/setinfo, each between
// spaces.  Only a regular setinfo is read, never one that is a symbolic link.
std::string set_members(const std::string& path, const std::string& package);

// The same for the set directory set_dir, a resolved path, of which no
// component may be a symbolic link when setinfo is opened: a directory
// swapped for a link after the path was resolved gives no members.
std::string set_members_resolved(const std::string& set_dir);

// The path with symbolic links, "." and ".." resolved; empty when it cannot be.
std::string resolved_path(const std::string& path);

// Whether a resolved path is the resolved root or lies below it.
bool lies_below(const std::string& path, const std::string& root);
