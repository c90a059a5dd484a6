// Digest server: challenge and verification.
#include "sipwire.h"

#include "Sbc/sipstack/sipdigestserver.h"
#include "Sbc/sipstack/sipresponse.h"

#include <QtTest>

namespace {

const QByteArray kRealm = "sbc.test";

struct Challenge {
    QByteArray nonce;
    QByteArray opaque;
};

// Issues a challenge in a real 401 and reads the nonce back from its text.
Challenge challenge(SipDigestServer& server)
{
    SipMessagePtr req = SipMessage::parse(sipRequest("REGISTER", "z9hG4bKd1", "dg@h"));
    SipMessagePtr resp = SipResponse::create(req.get(), 401);
    server.addChallenge(resp.get());
    SipMessagePtr back = SipMessage::parse(SipMessage::toBytes(resp.get()));
    osip_www_authenticate_t* w = nullptr;
    osip_message_get_www_authenticate(back.get(), 0, &w);
    if (!w)
        return {};
    return {SipDigestServer::unquote(w->nonce), SipDigestServer::unquote(w->opaque)};
}

QByteArray authorization(const QByteArray& user, const QByteArray& realm, const QByteArray& password,
                         const QByteArray& nonce, const QByteArray& opaque, bool qop,
                         const QByteArray& scheme = "Digest", const QByteArray& uri = "sip:sbc@127.0.0.1:5060")
{
    const QByteArray nc = "00000001", cnonce = "c0ffee";
    const QByteArray resp = SipDigestServer::response(SipDigestServer::ha1(user, realm, password), nonce, "REGISTER",
                                                      uri, qop ? "auth" : "", nc, cnonce);
    QByteArray h = "Authorization: " + scheme + " username=\"" + user + "\", realm=\"" + realm + "\", nonce=\""
        + nonce + "\", uri=\"" + uri + "\", response=\"" + resp + "\", algorithm=MD5, opaque=\"" + opaque + "\"";
    if (qop)
        h += ", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
    return h + "\r\n";
}

bool lookupAlice(const QByteArray& realm, const QByteArray& user, SipDigestCredential& out)
{
    if (user != "alice" || realm != kRealm)
        return false;
    out.password = "secret";
    return true;
}

} // namespace

class TestSipDigest : public QObject {
    Q_OBJECT
private slots:
    void rfc2617Example();
    void challengeHeader();
    void verify_data();
    void verify();
    void nonceIsSingleUse();
    void storedHashAccepted();
    void digestUri_data();
    void digestUri();
};

void TestSipDigest::rfc2617Example()
{
    // RFC 2617 section 3.5.
    const QByteArray h1 = SipDigestServer::ha1("Mufasa", "testrealm@host.com", "Circle Of Life");
    QCOMPARE(SipDigestServer::response(h1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html", "auth",
                                       "00000001", "0a4f113b"),
             QByteArray("6629fae49393a05397450978507c4ef1"));
}

void TestSipDigest::challengeHeader()
{
    SipDigestServer server(kRealm);
    SipMessagePtr req = SipMessage::parse(sipRequest("REGISTER", "z9hG4bKd1", "dg@h"));
    SipMessagePtr resp = SipResponse::create(req.get(), 401);
    QVERIFY(server.addChallenge(resp.get()));
    const QByteArray text = SipMessage::toBytes(resp.get());
    QVERIFY(text.contains("WWW-Authenticate: Digest realm=\"sbc.test\""));
    QVERIFY(text.contains("nonce=\"" + server.nonce() + "\""));
    QVERIFY(text.contains("opaque=\"" + server.opaque() + "\""));
    QVERIFY(text.contains("algorithm=MD5"));
    QVERIFY(!text.contains("qop"));
    QCOMPARE(server.nonce().size(), 32);
    const QByteArray first = server.nonce();
    challenge(server);
    QVERIFY(server.nonce() != first);
}

void TestSipDigest::verify_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("realm");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("badNonce");
    QTest::addColumn<bool>("qop");
    QTest::addColumn<QByteArray>("scheme");
    QTest::addColumn<bool>("present");
    QTest::addColumn<int>("result");
    QTest::newRow("right") << QByteArray("alice") << kRealm << QByteArray("secret") << false << false
                           << QByteArray("Digest") << true << 200;
    QTest::newRow("right qop") << QByteArray("alice") << kRealm << QByteArray("secret") << false << true
                               << QByteArray("Digest") << true << 200;
    QTest::newRow("wrong password") << QByteArray("alice") << kRealm << QByteArray("guess") << false << false
                                    << QByteArray("Digest") << true << 403;
    QTest::newRow("wrong password qop") << QByteArray("alice") << kRealm << QByteArray("guess") << false << true
                                        << QByteArray("Digest") << true << 403;
    QTest::newRow("unknown user") << QByteArray("mallory") << kRealm << QByteArray("secret") << false << false
                                  << QByteArray("Digest") << true << 403;
    QTest::newRow("wrong realm") << QByteArray("alice") << QByteArray("other.realm") << QByteArray("secret") << false
                                 << false << QByteArray("Digest") << true << 401;
    QTest::newRow("wrong nonce") << QByteArray("alice") << kRealm << QByteArray("secret") << true << false
                                 << QByteArray("Digest") << true << 403;
    QTest::newRow("not digest") << QByteArray("alice") << kRealm << QByteArray("secret") << false << false
                                << QByteArray("Basic") << true << 400;
    QTest::newRow("no credentials") << QByteArray("alice") << kRealm << QByteArray("secret") << false << false
                                    << QByteArray("Digest") << false << 401;
}

void TestSipDigest::verify()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, realm);
    QFETCH(QByteArray, password);
    QFETCH(bool, badNonce);
    QFETCH(bool, qop);
    QFETCH(QByteArray, scheme);
    QFETCH(bool, present);
    QFETCH(int, result);
    SipDigestServer server(kRealm);
    const Challenge c = challenge(server);
    QVERIFY(!c.nonce.isEmpty());
    const QByteArray nonce = badNonce ? SipMessage::randomToken(16) : c.nonce;
    const QByteArray extra = present ? authorization(user, realm, password, nonce, c.opaque, qop, scheme) : QByteArray();
    SipMessagePtr req = SipMessage::parse(sipRequest("REGISTER", "z9hG4bKd2", "dg@h", 2, QByteArray(), QByteArray(), extra));
    QVERIFY(req);
    QCOMPARE(server.verify(req.get(), &lookupAlice), result);
}

void TestSipDigest::nonceIsSingleUse()
{
    SipDigestServer server(kRealm);
    const Challenge c = challenge(server);
    const QByteArray text = sipRequest("REGISTER", "z9hG4bKd3", "dg@h", 2, QByteArray(), QByteArray(),
                                       authorization("alice", kRealm, "secret", c.nonce, c.opaque, false));
    SipMessagePtr req = SipMessage::parse(text);
    QCOMPARE(server.verify(req.get(), &lookupAlice), 200);
    QCOMPARE(server.verify(req.get(), &lookupAlice), 403);   // replayed
    // Without any challenge nothing passes.
    SipDigestServer fresh(kRealm);
    QCOMPARE(fresh.verify(req.get(), &lookupAlice), 403);
}

void TestSipDigest::storedHashAccepted()
{
    SipDigestServer server(kRealm);
    const Challenge c = challenge(server);
    SipMessagePtr req = SipMessage::parse(sipRequest("REGISTER", "z9hG4bKd4", "dg@h", 2, QByteArray(), QByteArray(),
                                                     authorization("alice", kRealm, "secret", c.nonce, c.opaque, false)));
    auto byHash = [](const QByteArray& realm, const QByteArray& user, SipDigestCredential& out) {
        out.ha1Hex = SipDigestServer::ha1(user, realm, "secret");
        return true;
    };
    QCOMPARE(SipDigestServer::ha1("alice", kRealm, "secret").size(), 32);
    QCOMPARE(server.verify(req.get(), byHash), 200);
}

void TestSipDigest::digestUri_data()
{
    // The Request-URI is sip:sbc@127.0.0.1:5060; the digest is right for
    // the uri it names.
    QTest::addColumn<QByteArray>("uri");
    QTest::addColumn<int>("result");
    QTest::newRow("the Request-URI") << QByteArray("sip:sbc@127.0.0.1:5060") << 200;
    QTest::newRow("default port left out") << QByteArray("sip:sbc@127.0.0.1") << 200;
    QTest::newRow("host in capitals, a parameter") << QByteArray("SIP:sbc@127.0.0.1:5060;transport=udp") << 200;
    QTest::newRow("another host") << QByteArray("sip:elsewhere.example") << 400;
    QTest::newRow("the server's address without the user") << QByteArray("sip:127.0.0.1:5060") << 200;
    QTest::newRow("another user") << QByteArray("sip:bob@127.0.0.1:5060") << 400;
    QTest::newRow("another host without a user") << QByteArray("sip:127.0.0.2:5060") << 400;
    QTest::newRow("another port") << QByteArray("sip:sbc@127.0.0.1:5070") << 400;
    QTest::newRow("sips") << QByteArray("sips:sbc@127.0.0.1:5060") << 400;
    QTest::newRow("no uri at all") << QByteArray("") << 400;
}

void TestSipDigest::digestUri()
{
    QFETCH(QByteArray, uri);
    QFETCH(int, result);
    SipDigestServer server(kRealm);
    const Challenge c = challenge(server);
    SipMessagePtr req = SipMessage::parse(sipRequest("REGISTER", "z9hG4bKd5", "dg@h", 2, QByteArray(), QByteArray(),
                                                     authorization("alice", kRealm, "secret", c.nonce, c.opaque, false,
                                                                   "Digest", uri)));
    QVERIFY(req);
    QCOMPARE(server.verify(req.get(), &lookupAlice), result);
}

QTEST_MAIN(TestSipDigest)
#include "tst_sipdigest.moc"
