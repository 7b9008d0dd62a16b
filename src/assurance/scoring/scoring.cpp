#include "assurance/scoring/scoring.h"

namespace velk::assurance {

ConditionAssessment score_intake(const IntakeSnapshot&, const velk::platform::Clock&) { return {}; }

}  // namespace velk::assurance
