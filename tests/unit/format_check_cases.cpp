// Calls that must not compile: each case is built on its own by ctest and
// must stop in the check of a message's arguments.  The case "fitting" is
// the control and must compile.

#include <string>

#include "messages.hpp"

void call_sites(const std::string& text, long number)
{
#if defined(CASE_fitting)
    char writable[8] = "x";
    char buffer[16];
    msg_text(MSG_LOG_BEGIN, writable, text.c_str());
    msg_text(MSG_SIGNAL_END, static_cast<int>(number));
    msg_text(MSG_RC_NETWORK);
    msg_format(buffer, sizeof buffer, MSG_T_OPEN, "dev", 1, 2);
    labelled_error(nullptr, MSG_USAGE.number, MSG_USAGE.text, "parcelshow");
#elif defined(CASE_number_for_text)
    msg_text(MSG_HELLO, 5);
#elif defined(CASE_text_for_number)
    msg_text(MSG_SIGNAL_END, "15");
#elif defined(CASE_string_object)
    msg_text(MSG_HELLO, text);
#elif defined(CASE_long_for_int)
    msg_text(MSG_SIGNAL_END, number);
#elif defined(CASE_too_many)
    msg_text(MSG_HELLO, "a", "b");
#elif defined(CASE_too_few)
    msg_text(MSG_T_OPEN, "dev", 1);
#elif defined(CASE_bounded_too_few)
    char buffer[16];
    msg_format(buffer, sizeof buffer, MSG_LOG_BEGIN, "when");
#elif defined(CASE_labelled_wrong_type)
    labelled_error(nullptr, MSG_USAGE.number, MSG_USAGE.text, 3);
#endif
    static_cast<void>(text);
    static_cast<void>(number);
}
