// What the recorder keeps of each call, and how a test reads it back.
//
// The recorder stands in for a command on a test host (the mail command
// always; pkginfo or pkgtrans where a test places it).  Each call leaves one
// file in call_record_dir(name), name being the last part of the name it
// was called by; files are named "<seconds>.<nanoseconds>.<pid>" (seconds
// padded to ten digits, nanoseconds to nine) so that names sort in the
// order of the calls, and written under a dot name and renamed, so a file
// that is there is complete.  Its contents, in this order:
//
//   uid <n>\n                 real user id of the call
//   gid <n>\n                 real group id
//   fds <len>\n<bytes>\n      the descriptors open at its start, "0 1 2"
//   env <len>\n<bytes>\n      its environment, one variable a line, sorted
//   argv0 <len>\n<bytes>\n    the name it was called by
//   arg <len>\n<bytes>\n      one per argument after argv[0], in order
//   input <len>\n<bytes>\n    all of standard input, byte for byte
//
// <len> is a decimal byte count, so arguments and input may hold any bytes,
// newlines and NULs included.  A record without fds or env reads back with
// none.
//
// The recorder then writes the file call_reply_file(name) to standard
// output, when the test has placed one, and exits 0 (1 when it could not
// record).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testhost {

// Shared by root and the service user: 1777, as each directory below it.
inline constexpr const char call_records_root[] = "/tmp/calls";

std::string call_record_dir(const std::string& name);
std::string call_reply_file(const std::string& name);

struct recorded_call {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string argv0{};
    std::vector<std::string> args{};  // without argv[0]
    std::string input{};
    std::string file{};  // name of the record file
    std::string fds{};   // open descriptors at the start
    std::string env{};   // environment, one variable a line, sorted
};

using mail_call = recorded_call;

// The record of one call.
std::string format_call_record(const recorded_call& call);

// Reads one record back; nothing when the text is not a whole record.
std::optional<recorded_call> parse_call_record(const std::string& text);

// The name of the record file for a call made now by this process.
std::string call_record_name();

}  // namespace testhost
