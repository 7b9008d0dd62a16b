// Numbers as people read them in messages.
#pragma once

#include <string>

namespace velk {

// The shortest digits that read back as the same double, never an exponent
// and no ".0" on an integral value (97, 95.5, 0.0000001,
// 1000000000000000000000); "NaN", "inf" or "-inf" when it is not finite.
std::string decimal_text(double d);

}  // namespace velk
