#include "app/recording_context.h"
#include "shell/ui_server.h"
#include "testing/test_env.h"
