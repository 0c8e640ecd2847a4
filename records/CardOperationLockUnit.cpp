/*
 * The process-wide card operation lock: fair, with timed waits.
 */
#include "records/CardOperationLockUnit.h"

TCardOperationMutex CardOperationLock;
