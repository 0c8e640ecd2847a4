// SPDX-License-Identifier: Apache-2.0
#pragma once
// Settings of the HTTPS JSON API: [ApiOption], read once when Korvane starts. No
// dialog changes them. The encoders, the room map and the busy wait are the FIAS
// interface's ([FiasEncoders], [FiasRoomMap], [FiasOption] BusySeconds, ...).

#include <cstdint>
#include <string>

struct TApiOptionValues {
    bool Enabled = false;
    std::string ListenAddress; // an IPv4 or IPv6 literal
    std::int32_t Port = 0;
    std::string CertFile; // PEM certificate chain; empty: plain HTTP (loopback only)
    std::string KeyFile;  // PEM private key of CertFile
    std::int32_t ReadTimeoutSeconds =
        0;                         // a request (or a kept-alive connection's next) must arrive in this time
    std::int32_t MaxBodyBytes = 0; // a larger request body is refused with 413
};

// Every key with its default (Enabled 0, ListenAddress 127.0.0.1, Port 8443, CertFile and
// KeyFile empty, ReadTimeoutSeconds 30, MaxBodyBytes 65536).
TApiOptionValues LoadApiOption(const std::string& fileName);
