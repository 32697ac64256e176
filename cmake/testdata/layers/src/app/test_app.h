#pragma once
#include "app/app.h"
#include "app/recording_context.h"
#include "server/test_server.h"
#include "testing/fake_clock.h"
