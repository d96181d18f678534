// Standard input and output as a peer's connection, for the harnesses of
// the line dialogue: the input a memory stream over the fuzz data, the
// output /dev/null.
#pragma once

#include <cstddef>
#include <cstdint>

// From here on stdin reads the data and stdout writes to /dev/null.
void connect_peer(const std::uint8_t* data, std::size_t size);

// Closes the peer's streams and gives the process its own back.
void disconnect_peer();

// A descriptor open on /dev/null for writing, kept for the process.
int null_output();
