#include "sources.hpp"
