// The service handlers: listing, copy and install.  Each sends exactly one
// first reply line before any data and returns a status.
#pragma once

using service_handler = int (*)();

int serve_list();
int serve_copy();
int serve_install();
