#include "server/service.h"
#include "server/test_server.h"
