#pragma once
// Two SIP stacks on a wire without sockets: what one sends reaches the
// other on the next event-loop turn, as from a UDP peer.
#include "Sbc/sipstack/sipstack.h"

#include <QPointer>
#include <QTimer>

struct StackPair {
    SipStack a;   // the client side, "127.0.0.1:5061"
    SipStack b;   // the peer, "127.0.0.1:5062"
    bool dropToB = false;

    StackPair()
    {
        wire(a, b, 5061, 5062, nullptr);
        wire(b, a, 5062, 5061, nullptr);
        a.setSendFunction([this](qintptr, const QByteArray& d, const QHostAddress&, quint16, const QHostAddress&) {
            if (!dropToB)
                deliver(&b, d, 5061, 5062);
            return true;
        });
    }
    static void deliver(SipStack* to, const QByteArray& data, quint16 from, quint16 local)
    {
        QPointer<SipStack> target(to);
        QTimer::singleShot(0, to, [target, data, from, local] {
            if (!target)
                return;
            SipPacketInfo i;
            i.sock = 3;
            i.source = QHostAddress(QStringLiteral("127.0.0.1"));
            i.sourcePort = from;
            i.localAddress = QHostAddress(QStringLiteral("127.0.0.1"));
            i.localPort = local;
            target->onDatagram(i, data);
        });
    }
    static void wire(SipStack& from, SipStack& to, quint16 fromPort, quint16 toPort, void*)
    {
        SipStack* target = &to;
        from.setSendFunction([target, fromPort, toPort](qintptr, const QByteArray& d, const QHostAddress&, quint16, const QHostAddress&) {
            deliver(target, d, fromPort, toPort);
            return true;
        });
    }
};
