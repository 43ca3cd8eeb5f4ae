#include "host_support.hpp"
