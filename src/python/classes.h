// What every binding file includes: the binding tables (binding_table.h).
#pragma once

#include "python/binding_table.h"
