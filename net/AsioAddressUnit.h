// SPDX-License-Identifier: Apache-2.0
#pragma once
// A Boost.Asio address as a TIpAddress, for the code that holds sockets (the
// listener, the API's server) and the address parser. IPv4 becomes its mapped form.

#include "net/PeerAccessUnit.h"

#include <boost/asio/ip/address.hpp>

inline TIpAddress IpAddressOf(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return IpAddressOfV4(address.to_v4().to_bytes());
    }
    return address.to_v6().to_bytes();
}
