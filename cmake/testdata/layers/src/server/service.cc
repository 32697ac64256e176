#include "server/service.h"
