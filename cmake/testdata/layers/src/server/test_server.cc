#include "server/test_server.h"
