// `Bytes`, the owned byte string of payloads and results, for the records that carry them; it is
// defined with the JSON forms that encode it.
#pragma once

#include "core/json/bytes.h"
