// SPDX-License-Identifier: Apache-2.0
#pragma once
// The member card device. In texts are kept alive by the caller for the call;
// out texts are zero-terminated and owned by the device until its next call.

#include <cstdint>

class TBaseMember {
public:
    TBaseMember() = default;
    TBaseMember(const TBaseMember&) = delete;
    TBaseMember& operator=(const TBaseMember&) = delete;
    virtual ~TBaseMember() = default;

    virtual void ShowOptions() {}
    virtual bool OpenPort() { return false; }
    virtual bool ClosePort() { return false; }
    virtual void Beep() {}
    virtual bool WriteCard(const char* CardNo, const char* Text2, const char* Text3, const char* Text4,
                           std::int32_t Channel);
    // The out texts are written only when the result is true.
    virtual bool ReadCard(bool Flag, const char*& CardNo, const char*& Password, const char*& ExpireDate,
                          const char*& GuestName, const char*& Score, std::int32_t Channel);
};
