#include "relay/forward.h"
