#pragma once
#include "server/service.h"
#include "testing/test_env.h"
