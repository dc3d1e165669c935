// Host definitions of the file records of the files family, under their
// Windows names and values.
#pragma once

#include "platform/types.h"

struct SECURITY_ATTRIBUTES;
