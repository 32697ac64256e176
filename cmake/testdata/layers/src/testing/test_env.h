#pragma once
#include "platform/fs.h"
