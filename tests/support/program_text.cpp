/*
 * Holds fixed replies and builds log lines and messages for tests to compare with real output.
 * Spacing, line order and newlines are all part of the expected text, so a change here changes
 * what the tests accept.
 */
#include "program_text.hpp"

// Being set up at run time, this string must not be used by another file's static initialisers,
// which may run earlier.
const std::string data_follows =
    "Data follows.  After completion, connection will be terminated.\n";

const std::string no_data =
    "No data follows.  After error messages, connection will be terminated.\n";

// Each element is one whole line with its newline. The default xopts of one space gives "* xopts:
// " followed by a second space.
std::vector<std::string> request_opening(const std::string& service, const server_options& options)
{
    return {
        "* Options used:\n",
        "* target: alpha:/var/spool/dist\n",
        "* source: " + options.source + "\n",
        "* package: " + options.package + "\n",
        "* interactive: YES\n",
        "* verbose: 1\n",
        "* requestor: alpha\n",
        "* mail: " + options.mail + "\n",
        "* xopts: " + options.xopts + "\n",
        "* Host alpha requested " + service + "\n",
        "* Host alpha connected from " + options.peer + "\n",
    };
}

// The last element adds no newline because data_follows brings its own. The space after "xopts" in
// the SENT line belongs to the text.
std::vector<std::string> verbose_dialogue(const std::string& service, const std::string& package,
                                          const std::string& source)
{
    return {
        "* Found network: tcp\n",
        "* SENT: HELO alpha\n",
        "* RCVD: Hello alpha, ready for software action.\n",
        "* SENT: SERVICE " + service + "\n",
        "* RCVD: Ready to do " + service + "\n",
        "* SENT: OPTIONS\n",
        "* RCVD: Start options input; end with DATA\n",
        "* SENT: package " + package + "\n",
        "* RCVD: OK\n",
        "* SENT: source " + source + "\n",
        "* RCVD: OK\n",
        "* SENT: xopts \n",
        "* RCVD: xopts ... Not recognized. Expecting option\n",
        "* SENT: DATA\n",
        "* RCVD: " + data_follows,
    };
}

// The usage line ends in a space after "pkg", before its newline.
std::string usage_text(const std::string& invoked)
{
    return "UX:softhaul: TO FIX: usage: " + invoked +
           " [-v] [-b] [-q] [-t reply[,data]] [-n tcp|spx] [-c category1[,category2[,...]]] [-s source] pkg \n"
           " Where source is specified as:\n"
           " host:[location] or\n"
           " [host]:location\n";
}
