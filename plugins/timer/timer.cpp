#include "plugins/timer/timer.h"
