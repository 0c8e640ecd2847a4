#include "records/CardOperationLockUnit.h"

std::mutex CardOperationLock;
