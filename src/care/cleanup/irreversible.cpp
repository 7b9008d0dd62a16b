#include "care/cleanup/cleanup.h"
