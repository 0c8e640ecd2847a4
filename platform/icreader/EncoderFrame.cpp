// SPDX-License-Identifier: Apache-2.0
#include "platform/icreader/EncoderFrame.h"

namespace encoderframe {

namespace {

// XORs every byte into one; an empty view gives 0. For example, the bytes 00h, 01h and 41h give
// 40h.
unsigned char Bcc(std::string_view bytes) {
    unsigned char bcc = 0;
    for (const char c : bytes) {
        bcc ^= static_cast<unsigned char>(c);
    }
    return bcc;
}

} // namespace

std::string BuildFrame(std::string_view payload) {
    std::string frame;
    // The frame is exactly the payload plus STX, the two length bytes and the BCC, so one
    // reservation covers every append below.
    frame.reserve(payload.size() + Overhead);
    frame.push_back(static_cast<char>(Stx));
    // The length goes big-endian, high byte first: a 300-byte payload gives 01h then 2Ch.
    frame.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
    frame.append(payload);
    // The check covers everything after STX (both length bytes and the payload), which is why the
    // view skips byte 0.
    frame.push_back(static_cast<char>(Bcc(std::string_view(frame).substr(1))));
    return frame;
}

TFrameParse ParseFrame(std::string_view buffer, std::string& payload, std::size_t& consumed) {
    consumed = 0;
    if (buffer.empty()) {
        return TFrameParse::Incomplete;
    }
    if (static_cast<unsigned char>(buffer[0]) != Stx) {
        // Consuming one byte lets the caller drop it and look for STX again at the next byte.
        consumed = 1;
        return TFrameParse::Bad;
    }
    // The length is unknown until both length bytes have arrived.
    if (buffer.size() < 3) {
        return TFrameParse::Incomplete;
    }
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(buffer[1])) << 8) |
                               static_cast<unsigned char>(buffer[2]);
    // A zero or oversized length marks this STX as no frame start, so the caller skips one byte
    // instead of waiting for a frame that may never end.
    if (length == 0 || length > MaxPayload) {
        consumed = 1;
        return TFrameParse::Bad;
    }
    // With length 5 the frame needs 9 bytes, and the BCC sits at index length + 3 = 8.
    if (buffer.size() < length + Overhead) {
        return TFrameParse::Incomplete;
    }
    if (Bcc(buffer.substr(1, length + 2)) != static_cast<unsigned char>(buffer[length + 3])) {
        consumed = 1;
        return TFrameParse::Bad;
    }
    payload.assign(buffer.substr(3, length));
    // Consumed covers the whole frame only here; on Incomplete it stays 0, so the caller keeps the
    // buffer as it is.
    consumed = length + Overhead;
    return TFrameParse::Complete;
}

} // namespace encoderframe

namespace encoderframe {

namespace {

std::string Header(unsigned char code, std::uint16_t seq) {
    std::string header(1, static_cast<char>(code));
    header.push_back(static_cast<char>(seq >> 8));
    header.push_back(static_cast<char>(seq & 0xFF));
    return header;
}

// Reads bytes 1 and 2 as a big-endian number, so the payload must hold at least 3 bytes; both
// parsers check their header size first.
std::uint16_t SeqAt(std::string_view payload) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(payload[1]) << 8 |
                                      static_cast<unsigned char>(payload[2]));
}

} // namespace

std::string CommandPayload(unsigned char code, std::uint16_t seq, std::string_view data) {
    std::string payload = Header(code, seq);
    payload.append(data);
    return payload;
}

std::string AnswerPayload(unsigned char code, std::uint16_t seq, unsigned char status,
                          std::string_view data) {
    std::string payload = Header(code, seq);
    payload.push_back(static_cast<char>(status));
    payload.append(data);
    return payload;
}

bool ParseCommand(std::string_view payload, TCommand& command) {
    if (payload.size() < CommandHeader) {
        return false;
    }
    command.Code = static_cast<unsigned char>(payload[0]);
    command.Seq = SeqAt(payload);
    // Data is everything after the header and may be empty.
    command.Data.assign(payload.substr(CommandHeader));
    return true;
}

bool ParseAnswer(std::string_view payload, TAnswer& answer) {
    if (payload.size() < AnswerHeader) {
        return false;
    }
    answer.Code = static_cast<unsigned char>(payload[0]);
    answer.Seq = SeqAt(payload);
    answer.Status = static_cast<unsigned char>(payload[3]);
    answer.Data.assign(payload.substr(AnswerHeader));
    return true;
}

} // namespace encoderframe
