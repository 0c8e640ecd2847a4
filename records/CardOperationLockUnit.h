#pragma once
// The one process-wide card operation lock: the lock of the door lock kind's own
// encoder (DoorlockDevice). The door lock handler holds it around a whole card
// operation (the check-in time rule, a read, an erase); the door lock test
// dialog around each device operation it starts. Every further encoder (FIAS
// [FiasEncoders]) has a lock of the same type of its own.
//
// Lock order, everywhere: a card operation lock (at most one, an encoder's),
// then a room's lock (records/CardOperationUnit), then the record store's lock,
// then the daily log's lock. Never take them in another order.

#include "records/FairLockUnit.h"

// The type of every card operation lock: fair (arrival order) and with a timed wait.
using TCardOperationMutex = TFairLock;

extern TCardOperationMutex CardOperationLock;
