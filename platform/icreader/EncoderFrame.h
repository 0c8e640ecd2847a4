// SPDX-License-Identifier: Apache-2.0
#pragma once
// Serial protocol between the stand-in icreader driver and the encoder (encoder-sim).
//
// Each driver call is one exchange: the driver sends one command frame and the
// encoder answers with one frame. Both directions use the same framing:
//
//   STX(02h)  LEN_HI  LEN_LO  PAYLOAD[LEN]  BCC
//
//   LEN  payload length in bytes, big-endian, 1..MaxPayload
//   BCC  XOR of LEN_HI, LEN_LO and every payload byte
//
// Command payload:  code SEQ_HI SEQ_LO [data]
//   'B'  sound once           'T'  sound three times
//   'R'  read the card        'W'  write the card; data = card as hexadecimal text
// Answer payload:   code SEQ_HI SEQ_LO status [data]
//   code and the 16-bit sequence number echo the command's; status is one of
//   TEncoderStatus; an 'R' answer with status Ok carries the card text exactly as stored.
//
// The sequence number ties an answer to its command: an answer that comes after
// its command was given up (a slow or stalled encoder) carries the old number and
// is never taken for the answer to a later command. The encoder answers commands
// in the order it received them and changes the card before it answers.
//
// The card travels as text, not bytes, so that a damaged card reads back as it lies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace encoderframe {

constexpr unsigned char Stx = 0x02;
constexpr std::size_t MaxPayload = 1024;
constexpr std::size_t Overhead = 4;      // STX, two length bytes, BCC
constexpr std::size_t CommandHeader = 3; // code, sequence number
constexpr std::size_t AnswerHeader = 4;  // code, sequence number, status

enum TEncoderCommand : unsigned char {
    CmdBeep = 'B',
    CmdBeep3 = 'T',
    CmdRead = 'R',
    CmdWrite = 'W',
};

enum TEncoderStatus : unsigned char {
    StatusOk = 0x00,
    StatusNoCard = 0x01,
    StatusRefused = 0x02,    // the card could not be written; it is unchanged
    StatusBadCommand = 0x03, // unknown code or bad data
    StatusUnreadable = 0x04, // the card holds more than an answer can carry
};

// The whole frame around a payload of 1..MaxPayload bytes.
std::string BuildFrame(std::string_view payload);

enum class TFrameParse {
    Incomplete, // more bytes are needed
    Complete,   // payload set, consumed = frame length
    Bad,        // not a frame at the start of the buffer; consumed = 1 to resynchronise
};
TFrameParse ParseFrame(std::string_view buffer, std::string& payload, std::size_t& consumed);

struct TCommand {
    unsigned char Code = 0;
    std::uint16_t Seq = 0;
    std::string Data;
};
struct TAnswer {
    unsigned char Code = 0;
    std::uint16_t Seq = 0;
    unsigned char Status = 0;
    std::string Data;
};

std::string CommandPayload(unsigned char code, std::uint16_t seq, std::string_view data = {});
std::string AnswerPayload(unsigned char code, std::uint16_t seq, unsigned char status,
                          std::string_view data = {});
// False when the payload is too short to hold its header.
bool ParseCommand(std::string_view payload, TCommand& command);
bool ParseAnswer(std::string_view payload, TAnswer& answer);

} // namespace encoderframe
