// SPDX-License-Identifier: Apache-2.0
#pragma once
// The card operation lock: each door lock device owns one
// (TBaseDoorlock::OperationLock). For the door lock kind's own encoder
// (DoorlockDevice) it is the process-wide card operation lock: the door lock
// handler holds it around a whole card operation (the check-in time rule, a read,
// an erase); the door lock test dialog around each device operation it starts.
// Every further encoder (FIAS [FiasEncoders]) has a lock of the same type of its own.
//
// It is fair: waiters get it in the order in which they asked for it, so a card
// issue queued behind many reads waits for those ahead of it only, never for
// ones that came later. Use it as any timed mutex (std::lock_guard,
// std::unique_lock, try_lock_for).
//
// Lock order, everywhere: a card operation lock (at most one, an encoder's), then
// a room's hold in this process, then a store session from the pool, then the room
// lock across desks in that session (records/RoomLockUnit.h), then the spool's
// replay lock and its lock (records/SpooledWriterUnit.h), then the daily log's
// lock, then the operator alarms' lock. Never take them in another order.

#include "base/FairLockUnit.h"

// The type of every card operation lock: fair (arrival order) and with a timed wait.
using TCardOperationMutex = TFairLock;
