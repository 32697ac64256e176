// RE2::Set lives beside RE2 in this build's stand-in (re2.h).
#pragma once

#include <re2/re2.h>
