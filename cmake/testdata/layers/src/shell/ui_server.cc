#include "shell/ui_server.h"
