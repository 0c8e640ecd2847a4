// SPDX-License-Identifier: Apache-2.0
#pragma once
// The card encoder driver's five calls, imported by name from libicreader.
// Any vendor library exporting the same five C functions can take its place.
// Texts are zero-terminated 8-bit strings; a Boolean result is one byte,
// non-zero meaning success.
//
// The stand-in libicreader also leaves errno after a failed call (EBUSY: the port
// is claimed by another program; ETIMEDOUT: no answer in time, and for writeblock
// the card could not show whether the write was made). Callers use errno only to
// say more in the log and to the operator; the Boolean stays the result.

#if defined(_WIN32)
#define ICREADER_CALL __stdcall
#else
#define ICREADER_CALL
#endif

#if defined(_WIN32)
#define ICREADER_API __declspec(dllimport)
#elif defined(ICREADER_BUILDING)
#define ICREADER_API __attribute__((visibility("default")))
#else
#define ICREADER_API
#endif

typedef unsigned char ICBOOL;

enum { ICREADER_BLOCK_BUFFER = 513 }; // characters of the readblock buffer, zero included

#ifdef __cplusplus
extern "C" {
#endif

// The encoder sounds once (success signal); the result is not examined.
ICREADER_API ICBOOL ICREADER_CALL beeps(const char* port);
// The encoder sounds three times (error signal); the result is not examined.
ICREADER_API ICBOOL ICREADER_CALL beep3s(const char* port);
// On success the buffer (ICREADER_BLOCK_BUFFER characters) holds the card as hexadecimal text.
ICREADER_API ICBOOL ICREADER_CALL readblock(const char* port, char* buffer);
ICREADER_API ICBOOL ICREADER_CALL writeblock(const char* port, const char* hexText);
// Composes card data from thirteen decimal texts: card type, deadlock permission,
// alarm, lost flag, area, building, floor, room, days of stay, agent number,
// hotel number, issue count, system password. The text stays owned by the driver.
ICREADER_API const char* ICREADER_CALL setword(const char* cardType, const char* deadlock, const char* alarm,
                                               const char* lost, const char* area, const char* building,
                                               const char* floor, const char* room, const char* days,
                                               const char* agentNum, const char* hotelNum,
                                               const char* issueCount, const char* password);

#ifdef __cplusplus
}
#endif
