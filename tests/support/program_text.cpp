#include "program_text.hpp"

const std::string data_follows =
    "Data follows.  After completion, connection will be terminated.\n";

std::string usage_text(const std::string& invoked)
{
    return "UX:softhaul: TO FIX: usage: " + invoked +
           " [-v] [-b] [-q] [-t reply[,data]] [-n tcp|spx] [-c category1[,category2[,...]]] [-s source] pkg \n"
           " Where source is specified as:\n"
           " host:[location] or\n"
           " [host]:location\n";
}
