#include "testing/test_env.h"
