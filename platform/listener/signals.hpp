// The listener's signals: SIGCHLD, SIGTERM, SIGINT and SIGHUP arrive on a
// descriptor that the main loop polls; SIGPIPE is ignored.
#pragma once

// Blocks the four signals and returns a descriptor that delivers them;
// -1 with errno on failure.
int signals_open();

// The next delivered signal, or 0 when none is waiting.
int signals_next(int signal_fd);
