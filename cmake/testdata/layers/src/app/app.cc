#include "app/app.h"
#include "server/service.h"
