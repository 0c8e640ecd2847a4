#pragma once
// The one process-wide card operation lock. The door lock handler holds it
// around a whole card operation (the check-in time rule, a read, an erase); the
// door lock test dialog around each device operation it starts.
//
// Lock order, everywhere: card operation lock, then the room lock (the shared
// store's lock on one room across desks, records/RoomLockUnit.h), then the record
// store's lock, then the daily log's lock. Never take them in another order.

#include <mutex>

extern std::mutex CardOperationLock;
