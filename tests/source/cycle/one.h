// One half of an include cycle, for the cycle check's own test.
#pragma once

#include "two.h"
