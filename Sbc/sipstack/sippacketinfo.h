#pragma once
#include <QHostAddress>
#include <QtGlobal>

// Where a datagram came from and which socket took it.
struct SipPacketInfo {
    qintptr sock = -1;          // descriptor of the receiving socket, -1 when none
    QHostAddress source;        // sender
    quint16 sourcePort = 0;
    QHostAddress localAddress;  // receiving socket, as bound (may be the any-address)
    quint16 localPort = 0;
    // The address of this host the datagram was sent to, when the socket
    // reports it (a socket bound to every address); null otherwise. What is
    // sent back for it leaves from this address.
    QHostAddress destination;
};

// Where a message goes: socket, address and port, and the local address it
// leaves from (null: the socket's own address, or on a socket bound to every
// address the one the route picks).
struct SipDestination {
    qintptr sock = -1;
    QHostAddress host;
    quint16 port = 0;
    QHostAddress source;
    bool isValid() const { return !host.isNull() && port != 0; }
};
