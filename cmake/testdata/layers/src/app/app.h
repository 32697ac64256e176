#pragma once
#include "app/shell.h"
#include "relay/forward.h"
