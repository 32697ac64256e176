#include "app/test_app.h"
#include "testing/test_env.h"
