// A numbered catalog message with its built-in default text.
#pragma once

struct message_def {
    int number;
    const char* text;
};
