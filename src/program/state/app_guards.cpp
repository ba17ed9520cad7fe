#include "state/app_guards.hpp"
