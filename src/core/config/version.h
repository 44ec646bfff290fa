#pragma once
// The application version (and its name and id), as the build sets them.

#include "core/config/app_info.h"
