// SPDX-License-Identifier: Apache-2.0
#pragma once
// Door lock settings: what the encoder device needs for every card.
//
// Thread safety: connection threads read while dialogs on the main thread
// change and save. The values live behind one reader/writer lock inside the
// object; readers get whole copies (Values()), writers replace them whole
// (SetValues()), so no reader ever sees a text half-replaced.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

struct TOptionValues {
    std::string PortName;
    std::string AgentNum;
    std::string HotelNum;
    std::string Password; // lock system password, plain: it is written onto cards
    bool LLock = false;
    std::int64_t CurrentCardNo = 0; // stored as 32 bits: sign-extended on read, low bits on write
};

class TOption {
public:
    explicit TOption(std::string fileName) : FFileName(std::move(fileName)) {}
    TOption(const TOption&) = delete;
    TOption& operator=(const TOption&) = delete;

    void Load();
    // The file's values, without taking them.
    TOptionValues Read() const;
    // Writes PortName, Password, AgentNum, HotelNum, LLock into "DoorlockOption",
    // then CurrentCardNo into "DoorLockOption". Throws EIniWriteError.
    void Save() const;

    TOptionValues Values() const;
    void SetValues(const TOptionValues& values);
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    mutable std::shared_mutex FLock;
    TOptionValues FValues;
};
