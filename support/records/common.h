// All common records and enumeration words in one include.
#pragma once

#include "support/records/enums.h"
#include "support/records/quarantine.h"
#include "support/records/results.h"
#include "support/records/security_finding.h"
