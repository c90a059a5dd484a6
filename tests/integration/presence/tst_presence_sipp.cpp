// sipp as a presence subscriber against the endpoint: every message sipp
// received is read back from its message trace and checked here.
#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"

#include "tests/fixtures/sipprunner.h"
#include "tests/fixtures/sippscenario.h"
#include "tests/unit/endpoint/sipphone.h"
#include "tests/unit/presence/presencesubscriber.h"

#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Scenario templates are read from the source tree named by SBC_SOURCE_DIR; when that variable is
// unset the result starts at "/tests/...", and the scenario cannot be found there.
QString sourceFile(const QString& name)
{
    return qEnvironmentVariable("SBC_SOURCE_DIR") + QStringLiteral("/tests/integration/presence/") + name;
}

// What sipp received, in order, from its -trace_msg log: each entry is
// "message received [N] bytes :", an empty line, then the N bytes as they came.
QList<QByteArray> receivedMessages(const QString& logPath)
{
    // A missing or unreadable log gives an empty list, so a test then fails on its message counts
    // rather than here.
    QFile f(logPath);
    QList<QByteArray> out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QByteArray log = f.readAll();
    const QRegularExpression entry(QStringLiteral("message received \\[(\\d+)\\] bytes :\n\n"));
    // Latin-1 maps each byte to one character, so offsets in `text` equal byte offsets in `log`.
    // The capturedEnd() of a match can therefore index the raw bytes: after "message received
    // [412] bytes :\n\n" the next 412 bytes are taken whole.
    const QString text = QString::fromLatin1(log);
    auto it = entry.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // If the log ends early, mid() returns only the bytes that are there, and the parsers
        // below then see a truncated message.
        out.append(log.mid(m.capturedEnd(), m.captured(1).toInt()));
    }
    return out;
}

// Keeps arrival order, so index 0 is the first such request sipp received. Text that does not
// parse, and every response, is skipped.
std::vector<SipMessagePtr> withMethod(const QList<QByteArray>& messages, const QByteArray& method)
{
    std::vector<SipMessagePtr> out;
    for (const QByteArray& text : messages) {
        SipMessagePtr m = SipMessage::parse(text);
        if (m && SipMessage::isRequest(m.get()) && SipMessage::method(m.get()) == method)
            out.push_back(std::move(m));
    }
    return out;
}

// Matches on the CSeq method, so 200s and refusals such as 489 or 503 to SUBSCRIBE are all
// counted, in arrival order.
std::vector<SipMessagePtr> responsesTo(const QList<QByteArray>& messages, const QByteArray& method)
{
    std::vector<SipMessagePtr> out;
    for (const QByteArray& text : messages) {
        SipMessagePtr m = SipMessage::parse(text);
        if (m && !SipMessage::isRequest(m.get()) && SipMessage::cseqMethod(m.get()) == method)
            out.push_back(std::move(m));
    }
    return out;
}

// Only element children in document order; text and comments are ignored. This lets the PIDF
// checks compare the exact order of elements, not just their presence.
QStringList childNames(const QDomElement& e)
{
    QStringList out;
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
        out.append(c.tagName());
    return out;
}

} // namespace

// Each test starts a fresh endpoint, drives it with one or more sipp runs, and checks both what
// sipp received and what the endpoint logged and still holds.
class TstPresenceSipp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void subscribeFlow_data();
    void subscribeFlow();
    void notHandled_data();
    void notHandled();
    void sameSubscriberAgain();
    void notifyAnswered481();
    void sourceAtItsBound();

private:
    bool runSipp(const QString& scenario, const QHash<QString, QString>& fill,
                 const QString& localIp = QStringLiteral("127.0.0.1"));
    void checkPidf(const osip_message_t* notify);

    // Outlives every endpoint; cleanup() clears it only after the endpoint is destroyed.
    PJIOQUEUE::cpjsiptransportmanager m_manager;
    // Rebuilt in init() for each test, so subscriptions and limits never carry over between tests.
    std::unique_ptr<CPJSIP_EP_Wrapper> m_ep;
    // The endpoint's UDP port, chosen in init(); it also appears in the PIDF entity.
    quint16 m_port = 0;
    // The port sipp was given by startOnFreePort(); NOTIFY bodies name it in their contact.
    quint16 m_sippPort = 0;
    // Endpoint log lines of the current test, gathered across all its sipp runs.
    QStringList m_log;
    // Replaced by each runSipp(), so a test must read it before its next run.
    QList<QByteArray> m_received;
    // Sticky: once any polled subscription was seen postponed, it stays true for the test.
    bool m_sawPostponed = false;
};

void TstPresenceSipp::initTestCase()
{
    if (SbcTest::SippRunner::program().isEmpty())
        QSKIP("sipp (package sip-tester) is not installed");
    QCoreApplication::setOrganizationName(QStringLiteral("Test Org"));
    QCoreApplication::setApplicationVersion(QStringLiteral("9.8.7"));
}

void TstPresenceSipp::init()
{
    m_log.clear();
    m_received.clear();
    m_sawPostponed = false;
    m_ep = std::make_unique<CPJSIP_EP_Wrapper>(&m_manager, 5, nullptr);
    connect(m_ep.get(), &CPJSIP_EP_Wrapper::doLogMSG, this, [this](int, const QString& line) { m_log.append(line); });
    // Resources must be allocated before a transport can be attached.
    QVERIFY(m_ep->AllocateResources());
    bool attached = false;
    // A port found free may be taken before the endpoint binds it; up to five ports are tried, and
    // m_port keeps the one last tried.
    for (int attempt = 0; !attached && attempt < 5; ++attempt) {
        m_port = freeUdpPort();
        attached = m_ep->AttachServerTransport(1, QStringLiteral("udp"), false, QStringLiteral("127.0.0.1"), m_port,
                                               QStringLiteral("sipp"));
    }
    QVERIFY(attached);
    // Later checks dereference inSubscriptions() without testing it.
    QVERIFY(m_ep->inSubscriptions());
}

void TstPresenceSipp::cleanup()
{
    // The endpoint goes first because it was built on m_manager.
    m_ep.reset();
    m_manager.clear();
}

bool TstPresenceSipp::runSipp(const QString& scenario, const QHash<QString, QString>& fill, const QString& localIp)
{
    // The directory and the message log inside it are removed when this method returns, which is
    // why m_received is filled before returning.
    QTemporaryDir dir;
    const QString path = dir.filePath(scenario);
    if (!dir.isValid() || !writeSippScenario(sourceFile(scenario), fill, path))
        return false;

    SbcTest::SippRunner sipp;
    sipp.setWorkingDirectory(dir.path());
    const QString messageLog = dir.filePath(QStringLiteral("messages.log"));
    // One call ("-m 1") as user alice, bound to localIp so a test can vary the source address; a
    // run over 20 s counts as an error, and "-trace_msg" with "-message_file" writes the log that
    // receivedMessages() parses.
    const QStringList args{QStringLiteral("127.0.0.1:%1").arg(m_port),
                           QStringLiteral("-sf"), path,
                           QStringLiteral("-i"), localIp,
                           QStringLiteral("-s"), QStringLiteral("alice"),
                           QStringLiteral("-m"), QStringLiteral("1"),
                           QStringLiteral("-nostdin"),
                           QStringLiteral("-timeout"), QStringLiteral("20"),
                           QStringLiteral("-timeout_error"),
                           QStringLiteral("-recv_timeout"), QStringLiteral("5000"),
                           QStringLiteral("-trace_msg"),
                           QStringLiteral("-message_file"), messageLog,
                           QStringLiteral("-trace_err")};
    // The endpoint lives in this event loop: finish() keeps it turning.
    const auto watch = [this] {
        // Polled while finish() waits, so a postponement is caught even if it lasts only between
        // two polls' worth of time.
        for (CIncomingSubscription* sub : m_ep->inSubscriptions()->subscriptions())
            m_sawPostponed = m_sawPostponed || sub->postponed();
    };
    if (!sipp.startOnFreePort(args, &m_sippPort)) {
        qWarning().noquote() << sipp.report();
        return false;
    }
    const bool ok = sipp.finish(30000, 0, watch);
    // Read even when sipp failed, so a test can still see part of the exchange.
    m_received = receivedMessages(messageLog);
    if (!ok) {
        qWarning().noquote() << sipp.report();
        // Only the last 3000 characters of the endpoint log, to keep the failure output readable.
        qWarning().noquote() << m_log.join(QLatin1Char('\n')).right(3000);
    }
    return ok;
}

void TstPresenceSipp::checkPidf(const osip_message_t* notify)
{
    QCOMPARE(SipMessage::contentType(notify), QByteArray("application/pidf+xml"));
    QDomDocument doc;
    QString error;
    QVERIFY2(doc.setContent(SipMessage::body(notify), false, &error), qPrintable(error));
    const QDomElement root = doc.documentElement();
    QCOMPARE(root.tagName(), QStringLiteral("presence"));
    QCOMPARE(root.attribute(QStringLiteral("xmlns")), QStringLiteral("urn:ietf:params:xml:ns:pidf"));
    // The entity carries the endpoint's own port, unlike the contact below, which carries sipp's.
    QCOMPARE(root.attribute(QStringLiteral("entity")), QStringLiteral("sip:alice@127.0.0.1:%1").arg(m_port));
    QCOMPARE(root.attribute(QStringLiteral("xmlns:tesk")), QStringLiteral("NOLT TESK"));
    // childNames() makes this an exact order check: a missing, extra or reordered child fails it.
    QCOMPARE(childNames(root), (QStringList{"tuple", "dm:person"}));
    const QDomElement tuple = root.firstChildElement(QStringLiteral("tuple"));
    QCOMPARE(tuple.attribute(QStringLiteral("id")), QStringLiteral("operator"));
    QCOMPARE(childNames(tuple), (QStringList{"status", "contact", "timestamp", "note"}));
    const QDomElement status = tuple.firstChildElement(QStringLiteral("status"));
    QCOMPARE(childNames(status), (QStringList{"basic", "tesk:terminal:status", "tesk:terminal:statistic"}));
    QCOMPARE(status.firstChildElement(QStringLiteral("basic")).text(), QStringLiteral("open"));
    QCOMPARE(status.firstChildElement(QStringLiteral("tesk:terminal:status")).text(), QStringLiteral("EMPTY"));
    QCOMPARE(status.firstChildElement(QStringLiteral("tesk:terminal:statistic")).text(), QString());
    // The subscriber's port stands between the user and the "@".
    QCOMPARE(tuple.firstChildElement(QStringLiteral("contact")).text(),
             QStringLiteral("sip:alice:%1@127.0.0.1").arg(m_sippPort));
    // A trailing "Z" shows the timestamp is written in UTC form.
    QVERIFY(tuple.firstChildElement(QStringLiteral("timestamp")).text().endsWith(QLatin1Char('Z')));
    // These texts come from the organization name and version set in initTestCase().
    QCOMPARE(tuple.firstChildElement(QStringLiteral("note")).text(), QStringLiteral("Test Org [9.8.7]"));
    const QDomElement person = root.firstChildElement(QStringLiteral("dm:person"));
    QCOMPARE(person.attribute(QStringLiteral("id")), QStringLiteral("alice"));
    QCOMPARE(childNames(person), (QStringList{"rpid:activities", "dm:note"}));
    QCOMPARE(person.firstChildElement(QStringLiteral("dm:note")).text(), QStringLiteral("Test Org [9.8.7]"));
}

void TstPresenceSipp::subscribeFlow_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("accept");
    // A negative value means the scenario gets a harmless "X-Case" line in place of Expires, so
    // its header block stays valid.
    QTest::addColumn<int>("expires");      // -1: no Expires header
    QTest::addColumn<int>("granted");
    QTest::addColumn<QByteArray>("type");
    QTest::newRow("presence, Expires 60") << "presence" << "" << 60 << 60 << QByteArray("application/pidf+xml");
    QTest::newRow("PRESENCE in capitals") << "PRESENCE" << "" << 60 << 60 << QByteArray("application/pidf+xml");
    QTest::newRow("mixed case with id") << "Presence;id=7" << "" << 60 << 60 << QByteArray("application/pidf+xml");
    QTest::newRow("PIDF accepted") << "presence" << "Accept: application/pidf+xml" << 60 << 60
                                   << QByteArray("application/pidf+xml");
    QTest::newRow("XPIDF only") << "presence" << "Accept: application/xpidf+xml" << 60 << 60
                                << QByteArray("application/xpidf+xml");
    // Without Expires the endpoint grants 600 seconds.
    QTest::newRow("no Expires") << "presence" << "" << -1 << 600 << QByteArray("application/pidf+xml");
    // The largest int is cut down to the endpoint's maximum, not refused.
    QTest::newRow("largest Expires, shortened") << "presence" << "" << 2147483647 << SipSubscriptionServer::kMaxExpires
                                                << QByteArray("application/pidf+xml");
}

void TstPresenceSipp::subscribeFlow()
{
    QFETCH(QString, event);
    QFETCH(QString, accept);
    QFETCH(int, expires);
    QFETCH(int, granted);
    QFETCH(QByteArray, type);
    QHash<QString, QString> fill;
    fill.insert(QStringLiteral("@EVENT@"), event);
    fill.insert(QStringLiteral("@ACCEPT@"), accept.isEmpty() ? QStringLiteral("X-Case: no-accept") : accept);
    fill.insert(QStringLiteral("@EXPIRES@"), expires < 0 ? QStringLiteral("X-Case: no-expires")
                                                         : QStringLiteral("Expires: %1").arg(expires));
    QVERIFY(runSipp(QStringLiteral("subscribe_flow.xml"), fill));

    const std::vector<SipMessagePtr> answers = responsesTo(m_received, "SUBSCRIBE");
    QCOMPARE(int(answers.size()), 3);
    // Only the first answer's status is checked; the refresh must grant 60 and the unsubscribe 0.
    QCOMPARE(answers.at(0)->status_code, 200);
    QCOMPARE(SipMessage::header(answers.at(0).get(), "expires"), QByteArray::number(granted));
    QCOMPARE(SipMessage::header(answers.at(1).get(), "expires"), QByteArray("60"));
    QCOMPARE(SipMessage::header(answers.at(2).get(), "expires"), QByteArray("0"));

    // One NOTIFY per SUBSCRIBE: the first right away, the refresh's held
    // back by the rate limit, the last one terminating.
    const std::vector<SipMessagePtr> notifies = withMethod(m_received, "NOTIFY");
    QCOMPARE(int(notifies.size()), 3);
    QVERIFY(m_sawPostponed);
    const QByteArray first = SipMessage::header(notifies.at(0).get(), "subscription-state");
    QVERIFY2(first.startsWith("active;expires="), first.constData());
    // "active;expires=" is 15 characters long, so mid(15) leaves the number: for
    // "active;expires=59" with granted 60, left is 59, within the allowed two seconds of elapsed
    // time.
    const int left = first.mid(15).toInt();
    QVERIFY2(left <= granted && left >= granted - 2, first.constData());
    QVERIFY(SipMessage::header(notifies.at(1).get(), "subscription-state").startsWith("active;expires="));
    QCOMPARE(SipMessage::header(notifies.at(2).get(), "subscription-state"), QByteArray("terminated"));
    QCOMPARE(SipMessage::header(notifies.at(0).get(), "event"), event.toLatin1());
    for (const SipMessagePtr& n : notifies) {
        QCOMPARE(SipMessage::contentType(n.get()), type);
        // Every NOTIFY belongs to the dialog the first 200 created: its From tag equals that
        // answer's To tag.
        QCOMPARE(SipMessage::fromTag(n.get()), SipMessage::toTag(answers.at(0).get()));
    }
    if (type == "application/pidf+xml") {
        checkPidf(notifies.at(0).get());
    } else {
        QDomDocument doc;
        QVERIFY(doc.setContent(SipMessage::body(notifies.at(0).get()), false));
        QCOMPARE(childNames(doc.documentElement()), (QStringList{"presentity", "atom"}));
        QVERIFY(!SipMessage::body(notifies.at(0).get()).contains("tesk:terminal"));
    }
    // The terminating exchange leaves no subscription held.
    QCOMPARE(m_ep->inSubscriptions()->count(), 0);
    QVERIFY(m_log.filter(QStringLiteral("PRESENCE SUBSCRIPTION started on local point 127.0.0.1:%1").arg(m_port)).size() == 1);
    QCOMPARE(m_log.filter(QStringLiteral("notify msg sended successfully")).size(), 3);
    QCOMPARE(m_log.filter(QStringLiteral("continue on 60 sec successfully [no accept]")).size(), 1);
}

void TstPresenceSipp::notHandled_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("accept");
    QTest::addColumn<int>("code");
    // 489 answers an event package the endpoint does not serve; 406 answers an Accept it cannot
    // satisfy.
    QTest::newRow("Event dialog") << "dialog" << "" << 489;
    QTest::newRow("Accept text/plain") << "presence" << "Accept: text/plain" << 406;
}

void TstPresenceSipp::notHandled()
{
    QFETCH(QString, event);
    QFETCH(QString, accept);
    QFETCH(int, code);
    QHash<QString, QString> fill;
    fill.insert(QStringLiteral("@EVENT@"), event);
    fill.insert(QStringLiteral("@ACCEPT@"), accept.isEmpty() ? QStringLiteral("X-Case: no-accept") : accept);
    // The placeholder becomes the scenario's expected answer, so sipp itself fails if another code
    // arrives.
    fill.insert(QStringLiteral("@SUBSCRIBE_ANSWER@"), QStringLiteral("<recv response=\"%1\"/>").arg(code));
    QVERIFY(runSipp(QStringLiteral("subscribe_once.xml"), fill));
    const std::vector<SipMessagePtr> answers = responsesTo(m_received, "SUBSCRIBE");
    QCOMPARE(int(answers.size()), 1);
    QVERIFY(withMethod(m_received, "NOTIFY").empty());
    // A refused SUBSCRIBE leaves nothing stored and sends no NOTIFY.
    QCOMPARE(m_ep->inSubscriptions()->count(), 0);
}

void TstPresenceSipp::sameSubscriberAgain()
{
    QVERIFY(runSipp(QStringLiteral("subscribe_replace.xml"), {}));
    const std::vector<SipMessagePtr> answers = responsesTo(m_received, "SUBSCRIBE");
    QCOMPARE(int(answers.size()), 3);
    const QByteArray oldTag = SipMessage::toTag(answers.at(0).get());
    const QByteArray newTag = SipMessage::toTag(answers.at(1).get());
    // Different To tags show that the second SUBSCRIBE opened a new dialog instead of refreshing
    // the old one.
    QVERIFY(oldTag != newTag);
    const std::vector<SipMessagePtr> notifies = withMethod(m_received, "NOTIFY");
    // Four NOTIFYs: active for the old dialog, its termination, active for the new one, and its
    // final termination.
    QCOMPARE(int(notifies.size()), 4);
    // The old subscription ends before the new one is answered.
    QCOMPARE(SipMessage::fromTag(notifies.at(1).get()), oldTag);
    QCOMPARE(SipMessage::header(notifies.at(1).get(), "subscription-state"), QByteArray("terminated"));
    QCOMPARE(SipMessage::fromTag(notifies.at(2).get()), newTag);
    QVERIFY(SipMessage::header(notifies.at(2).get(), "subscription-state").startsWith("active"));
    QCOMPARE(SipMessage::fromTag(notifies.at(3).get()), newTag);
    QCOMPARE(SipMessage::header(notifies.at(3).get(), "subscription-state"), QByteArray("terminated"));
    // Exactly one replaced subscription was stopped.
    QCOMPARE(m_log.filter(QStringLiteral("stopping")).size(), 1);
    QCOMPARE(m_ep->inSubscriptions()->count(), 0);
}

void TstPresenceSipp::notifyAnswered481()
{
    QVERIFY(runSipp(QStringLiteral("subscribe_481.xml"), {}));
    QCOMPARE(int(withMethod(m_received, "NOTIFY").size()), 1);
    // Removal after the 481 can finish after sipp has already exited, hence the retrying compare.
    QTRY_COMPARE(m_ep->inSubscriptions()->count(), 0);
    QVERIFY(m_log.filter(QStringLiteral("is TERMINATED")).size() == 1);
    QVERIFY(m_ep->inSubscriptions()->IsStopped());
}

// Hand-made SUBSCRIBEs, sent in one burst and again until answered, fill
// what one address may hold; sipp from that address is refused, sipp from
// another one subscribes as usual.
void TstPresenceSipp::sourceAtItsBound()
{
    // This test fills the per-source quota exactly, so the next subscriber from that address is
    // one too many.
    const int bound = CIncomingSubscriptions::kDefaultMaxSubscriptionsPerSource;
    PresenceSubscriber prober("127.0.0.1", m_port);
    for (int i = 0; i < bound; ++i)
        prober.send("fill-" + QByteArray::number(i), 1, 300);
    for (int i = 0; i < bound; ++i) {
        SipMessagePtr ok = prober.answer("fill-" + QByteArray::number(i), 1);
        QVERIFY(ok);
        QCOMPARE(ok->status_code, 200);
    }
    QCOMPARE(m_ep->inSubscriptions()->count(), bound);
    QCOMPARE(m_ep->inSubscriptions()->countFrom(QHostAddress(QStringLiteral("127.0.0.1"))), bound);

    QHash<QString, QString> fill;
    fill.insert(QStringLiteral("@EVENT@"), QStringLiteral("presence"));
    fill.insert(QStringLiteral("@ACCEPT@"), QStringLiteral("X-Case: no-accept"));
    fill.insert(QStringLiteral("@SUBSCRIBE_ANSWER@"), QStringLiteral("<recv response=\"503\"/>"));
    QVERIFY(runSipp(QStringLiteral("subscribe_once.xml"), fill));
    const std::vector<SipMessagePtr> refused = responsesTo(m_received, "SUBSCRIBE");
    QCOMPARE(int(refused.size()), 1);
    // The refusal tells the subscriber when to try again, using the endpoint's constant.
    QCOMPARE(SipMessage::header(refused.at(0).get(), "retry-after"),
             QByteArray::number(CIncomingSubscriptions::kRefusedRetryAfterSeconds));
    QVERIFY(withMethod(m_received, "NOTIFY").empty());
    // The log names the held count, here equal to the bound.
    QCOMPARE(m_log.filter(QStringLiteral("refused: %1 subscriptions held from 127.0.0.1").arg(bound)).size(), 1);

    // subscribe_flow.xml also needs @EXPIRES@; the other placeholders keep their values from the
    // refused run.
    fill.insert(QStringLiteral("@EXPIRES@"), QStringLiteral("Expires: 60"));
    QVERIFY(runSipp(QStringLiteral("subscribe_flow.xml"), fill, QStringLiteral("127.0.0.2")));
    const std::vector<SipMessagePtr> served = responsesTo(m_received, "SUBSCRIBE");
    QCOMPARE(int(served.size()), 3);
    for (const SipMessagePtr& r : served)
        QCOMPARE(r->status_code, 200);
    QCOMPARE(int(withMethod(m_received, "NOTIFY").size()), 3);
    // Its place comes back on the pump after its last NOTIFY was answered.
    QTRY_COMPARE(m_ep->inSubscriptions()->countFrom(QHostAddress(QStringLiteral("127.0.0.2"))), 0);
    QCOMPARE(m_ep->inSubscriptions()->count(), bound);
}

QTEST_GUILESS_MAIN(TstPresenceSipp)
#include "tst_presence_sipp.moc"
