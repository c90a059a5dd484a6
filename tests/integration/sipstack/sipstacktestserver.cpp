// A small SIP server on the stack for interoperability tests:
//   OPTIONS            -> 200
//   REGISTER           -> digest (realm "sbc.test", alice/secret): 401, then 200 or 403
//   INVITE redirect@   -> 100, 302 to <sip:target@127.0.0.1:5999>
//   INVITE wait@       -> 100, 180, then waits (CANCEL -> 200 and 487)
// Usage: sipstack_testserver [port]; prints "PORT <n>" once listening.
#include "Sbc/sipstack/sipdigestserver.h"
#include "Sbc/sipstack/sipinvitesession.h"
#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipstack.h"
#include "Sbc/sipstack/siptransaction.h"
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsipioqueue.h"
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Terminal/Server/transports/qudptransport.h"

#include <QCoreApplication>
#include <QHash>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

class TestServer : public QObject, public SipStackHandler {
public:
    explicit TestServer(SipStack& stack) : m_stack(stack) {}

    bool onIncomingRequest(SipStack& stack, const SipIncomingMessage& in) override
    {
        const QByteArray method = SipMessage::method(in.message);
        if (method == "OPTIONS")
            return stack.respondStateless(in.message, in.info, 200);
        if (method == "REGISTER")
            return onRegister(stack, in);
        if (method == "INVITE")
            return onInvite(stack, in);
        return false;
    }

private:
    bool onRegister(SipStack& stack, const SipIncomingMessage& in)
    {
        const QByteArray callId = SipMessage::callId(in.message);
        SipTransaction* t = stack.createServerTransaction(in.message, in.info);
        if (!t)
            return false;
        auto it = m_digests.find(callId);
        if (it == m_digests.end()) {
            auto digest = std::make_shared<SipDigestServer>("sbc.test");
            SipMessagePtr r = t->createResponse(401);
            digest->addChallenge(r.get());
            m_digests.insert(callId, digest);
            return t->respond(std::move(r));
        }
        const int code = it.value()->verify(in.message, [](const QByteArray&, const QByteArray& user,
                                                           SipDigestCredential& out) {
            if (user != "alice")
                return false;
            out.password = "secret";
            return true;
        });
        m_digests.erase(it);
        SipMessagePtr r = t->createResponse(code);
        if (code == 200) {
            SipMessage::addHeader(r.get(), "Expires", "300");
            osip_contact_t* c = nullptr;
            if (osip_message_get_contact(in.message, 0, &c) >= 0 && c) {
                char* text = nullptr;
                if (osip_contact_to_str(c, &text) == 0 && text) {
                    osip_message_set_contact(r.get(), text);
                    osip_free(text);
                }
            }
        }
        return t->respond(std::move(r));
    }

    bool onInvite(SipStack& stack, const SipIncomingMessage& in)
    {
        if (SipInviteSession::verifyRequest(in.message) != 0)
            return stack.respondStateless(in.message, in.info, 400);
        auto* session = new SipInviteSession(&stack, this);
        if (!session->createUas(in.message, in.info, "<sip:sbc@127.0.0.1>")) {
            delete session;
            return stack.respondStateless(in.message, in.info, 500);
        }
        connect(session, &SipInviteSession::stateChanged, session, [session](SipInviteSession::State s) {
            if (s == SipInviteSession::Disconnected)
                session->deleteLater();
        });
        session->answer(100);
        const QByteArray user = in.message->req_uri && in.message->req_uri->username
            ? QByteArray(in.message->req_uri->username) : QByteArray();
        if (user == "redirect")
            session->redirect(302, "<sip:target@127.0.0.1:5999>");
        else
            session->answer(180);
        return true;
    }

    SipStack& m_stack;
    QHash<QByteArray, std::shared_ptr<SipDigestServer>> m_digests;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const quint16 port = argc > 1 ? quint16(QByteArray(argv[1]).toUInt()) : 0;

    PJIOQUEUE::cpjsiptransportmanager manager;
    PJIOQUEUE::pjsiptransportmanager = &manager;
    const qintptr sock = manager.registerUDPtransport(QHostAddress(QStringLiteral("127.0.0.1")), port);
    if (sock < 0) {
        std::fprintf(stderr, "bind failed\n");
        return 1;
    }
    SipStack stack;
    stack.setSendFunction(&PJIOQUEUE::sendDatagram);
    QObject::connect(&stack, &SipStack::logMessage, [](int level, const QString& text) {
        std::fprintf(stderr, "[%d] %s\n", level, qPrintable(text));
    });
    TestServer server(stack);
    stack.setHandler(&server);
    {
        PJIOQUEUE::cpjsipioqueue queue(&stack, &manager);
        queue.setLogLevel(1);
        if (!queue.register_sock(sock))
            return 1;
        QTimer pump;
        QObject::connect(&pump, &QTimer::timeout, &stack, &SipStack::processEvents);
        pump.start(100);
        std::printf("PORT %u\n", unsigned(manager.find_transport_by_sock(sock)->localPort()));
        std::fflush(stdout);
        app.exec();
    }
    stack.setHandler(nullptr);
    PJIOQUEUE::pjsiptransportmanager = nullptr;
    return 0;
}
