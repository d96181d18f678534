#include "netio.hpp"
