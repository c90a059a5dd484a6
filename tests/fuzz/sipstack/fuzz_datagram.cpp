// Fuzz target over the stack's datagram entry point. Every request is
// answered the way the signalling server does it (transactions, digest,
// INVITE sessions with redirect), so the answers' code paths run too.
#include "Sbc/sipstack/sipdigestserver.h"
#include "Sbc/sipstack/sipinvitesession.h"
#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipsdp.h"
#include "Sbc/sipstack/sipstack.h"
#include "Sbc/sipstack/siptransaction.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace {

struct FuzzHandler : SipStackHandler {
    std::deque<std::unique_ptr<SipInviteSession>> sessions;
    SipDigestServer digest{"sbc.test"};

    bool onIncomingRequest(SipStack& stack, const SipIncomingMessage& in) override
    {
        const QByteArray method = SipMessage::method(in.message);
        SipSdp::fromMessage(in.message);
        if (method == "INVITE") {
            if (SipInviteSession::verifyRequest(in.message) != 0)
                return stack.respondStateless(in.message, in.info, 400);
            auto session = std::make_unique<SipInviteSession>(&stack);
            if (!session->createUas(in.message, in.info, "<sip:sbc@127.0.0.1:5060>"))
                return stack.respondStateless(in.message, in.info, 500);
            session->answer(100);
            if (in.message->req_uri && in.message->req_uri->username)
                session->redirect(302, "<sip:target@127.0.0.1:5999>");
            sessions.push_back(std::move(session));
            if (sessions.size() > 16)
                sessions.pop_front();
            return true;
        }
        SipTransaction* t = stack.createServerTransaction(in.message, in.info);
        if (!t)
            return false;
        if (method == "REGISTER") {
            const int code = digest.verify(in.message, [](const QByteArray&, const QByteArray&,
                                                          SipDigestCredential& out) {
                out.password = "secret";
                return true;
            });
            SipMessagePtr r = t->createResponse(code == 200 ? 200 : 401);
            if (code != 200)
                digest.addChallenge(r.get());
            return t->respond(std::move(r));
        }
        return t->respond(200);
    }
};

struct Harness {
    SipStack stack;
    FuzzHandler handler;
    unsigned count = 0;
    Harness()
    {
        stack.setSendFunction([](qintptr, const QByteArray&, const QHostAddress&, quint16, const QHostAddress&) { return true; });
        stack.setHandler(&handler);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness* h = new Harness;
    SipPacketInfo info;
    info.sock = 3;
    info.source = QHostAddress(QStringLiteral("127.0.0.1"));
    info.sourcePort = 5070;
    info.localAddress = info.source;
    info.localPort = 5060;
    h->stack.onDatagram(info, QByteArray(reinterpret_cast<const char*>(data), int(qMin<size_t>(size, 70000))));
    if (++h->count % 32 == 0)
        h->stack.processEvents();
    return 0;
}
