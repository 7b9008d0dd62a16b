// Shannon entropy of a byte buffer, in bits per byte.
#pragma once

#include "velk/base/bytes.h"

namespace velk {

// 0 for an empty buffer; counts are 32-bit and stop at their largest value.
double byte_entropy(bin::Bytes bytes);

}  // namespace velk
