// Logs as tests compare them: request logs with the times of their BEGIN and
// END lines replaced by "TIME", so whole logs compare byte for byte, and the
// numbers a listener log gives after a fixed text.
#pragma once

#include <string>
#include <vector>

// The log with each "=== <time> BEGIN " and "=== <time> END " made
// "=== TIME BEGIN " and "=== TIME END ".
std::string without_times(const std::string& log);

// The parts one after the other.
std::string joined(const std::vector<std::string>& parts);

// A whole request log as without_times gives it: BEGIN, the entries, END.
std::string request_log(const std::string& title, const std::vector<std::string>& entries);

// The text cut after each newline; a last line without one is kept too.
std::vector<std::string> split_lines(const std::string& text);

// How many times text holds part.
size_t count_of(const std::string& text, const std::string& part);

// The numbers that follow each "<prefix>" in text, in order.
std::vector<long> numbers_after(const std::string& text, const std::string& prefix);
