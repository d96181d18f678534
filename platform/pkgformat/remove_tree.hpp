// Removing a tree that this command made, without following links.
#pragma once

// Removes name below dir_fd and everything beneath it.  Symbolic links
// are removed, never followed.  False when something stays behind.
bool remove_tree(int dir_fd, const char* name);
