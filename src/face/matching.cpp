#include "face/matching.hpp"
