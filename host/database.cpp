#include "host/database.h"
