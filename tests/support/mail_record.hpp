// What the recording mailx keeps of each call, and how a test reads it back.
//
// Inside a test host the mail command is mailx-recorder.  Each call leaves
// one file in mail_record_dir, named "<seconds>.<nanoseconds>.<pid>" (seconds
// padded to ten digits, nanoseconds to nine) so that names sort in the order
// of the calls; it is written under a dot name and renamed, so a file that
// is there is complete.  Its contents, in this order:
//
//   uid <n>\n                 real user id of the call
//   gid <n>\n                 real group id
//   argv0 <len>\n<bytes>\n    the name it was called by
//   arg <len>\n<bytes>\n      one per argument after argv[0], in order
//   input <len>\n<bytes>\n    all of standard input, byte for byte
//
// <len> is a decimal byte count, so arguments and input may hold any bytes,
// newlines and NULs included.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testhost {

inline constexpr const char mail_record_dir[] = "/tmp/mailx";

struct mail_call {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string argv0{};
    std::vector<std::string> args{};   // without argv[0]
    std::string input{};
    std::string file{};               // name of the record file
};

// The record of one call.
std::string format_mail_record(const mail_call& call);

// Reads one record back; nothing when the text is not a whole record.
std::optional<mail_call> parse_mail_record(const std::string& text);

// The name of the record file for a call made now by this process.
std::string mail_record_name();

}  // namespace testhost
