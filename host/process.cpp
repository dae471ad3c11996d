#include "host/process.h"
