#pragma once
// The program's one JSON reader and writer.

#include "json/convert.h"   // IWYU pragma: export
#include "json/error.h"     // IWYU pragma: export
#include "json/reader.h"    // IWYU pragma: export
#include "json/record.h"    // IWYU pragma: export
#include "json/value.h"     // IWYU pragma: export
#include "json/writer.h"    // IWYU pragma: export
