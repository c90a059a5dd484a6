// One endpoint on 127.0.0.1 (transport 3, a free port) with its engine and
// a phone.
#pragma once

#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"

#include "fakeengine.h"
#include "sipphone.h"

#include <memory>

struct EndpointRig {
    EndpointRig()
    {
        ep = std::make_unique<CPJSIP_EP_Wrapper>(&manager, 3, nullptr);
        engine.attach(ep.get());
        ok = ep->AllocateResources();
        for (int attempt = 0; ok && attempt < 5; ++attempt) {
            port = freeUdpPort();
            if (ep->AttachServerTransport(3, QStringLiteral("udp"), false, QStringLiteral("127.0.0.1"), port,
                                          QStringLiteral("main")))
                return;
        }
        ok = false;
    }
    ~EndpointRig()
    {
        ep.reset();
        manager.clear();
    }

    PJIOQUEUE::cpjsiptransportmanager manager;
    FakeEngine engine;
    std::unique_ptr<CPJSIP_EP_Wrapper> ep;
    SipPhone phone;
    quint16 port = 0;
    bool ok = false;
};
