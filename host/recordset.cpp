#include "host/recordset.h"
