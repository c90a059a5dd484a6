// The session control engine between the real SIP endpoint (driven over
// loopback UDP) and a scripted database that holds each queued statement
// until the test answers it.
#include <QSqlField>
#include <QSqlRecord>
#include <QtTest>

#include <functional>

#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipinvsession.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/csbcroute.h"
#include "Sbc/zln-sbc-server/sip/csipmediaengine-sbc/csipmediaengine.h"
#include "tests/unit/endpoint/sipphone.h"

namespace {

struct Rows
{
    QStringList columns;
    QList<QVariantList> rows;
};

PSDBDataAnswer makeAnswer(const Rows& r)
{
    QSqlRecord record;
    for (const QString& c : r.columns)
        record.append(QSqlField(c, QVariant::String));
    auto* answer = new SDBDataAnswer(record);
    for (const QVariantList& row : r.rows)
        answer->append(row);
    return answer;
}

} // namespace

Q_DECLARE_METATYPE(Rows)

// Plays the database thread: synchronous statements are answered by
// `syncAnswer`, queued ones are kept until complete().
class ScriptedDb : public QObject
{
    Q_OBJECT
public:
    struct Call
    {
        QString sql;
        QVector<QVariant> values;
        QObject* owner;
        bool refusable = false;
    };
    QList<Call> sync;
    QList<Call> queued;
    std::function<Rows(const QString&)> syncAnswer;
    bool full = false;
    // How many more statements the queue takes (-1: any number).
    int room = -1;
    // The queued statements answered, in the order of their answers, and
    // whether each succeeded.
    QList<QPair<int, bool>> answered;

    // Answers the i-th queued statement (null rows: failed).
    void complete(int i, const Rows* rows)
    {
        answered.append({i, rows != nullptr});
        PSDBDataAnswer answer = rows ? makeAnswer(*rows) : nullptr;
        emit sqlQueryCompleted(queued.at(i).owner, rows != nullptr, answer);
        delete answer;
    }
    // The i-th queued statement was not run in time.
    void refuse(int i) { emit sqlQueryRefused(queued.at(i).owner); }
    int indexOf(const QString& part, int from = 0) const
    {
        for (int i = from; i < queued.size(); ++i)
            if (queued.at(i).sql.contains(part))
                return i;
        return -1;
    }

public slots:
    void ExecuteSqlQuery(const QString& q, const QVector<QVariant>& v, bool& res, PSDBDataAnswer& answer)
    {
        sync.append({q, v, nullptr});
        answer = syncAnswer ? makeAnswer(syncAnswer(q)) : nullptr;
        res = answer != nullptr;
    }
    bool AddSqlQuery(QObject* owner, const QString& q, const QVector<QVariant>& v)
    {
        if (full || room == 0)
            return false;
        if (room > 0)
            --room;
        queued.append({q, v, owner});
        return true;
    }
    bool AddRefusableSqlQuery(QObject* owner, const QString& q, const QVector<QVariant>& v)
    {
        if (full)
            return false;
        queued.append({q, v, owner, true});
        return true;
    }

signals:
    void sqlQueryCompleted(QObject* owner, bool res, PSDBDataAnswer answer);
    void sqlQueryRefused(QObject* owner);
};

class TstEngine : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void fillStatement_data();
    void fillStatement();
    void routePlan_data();
    void routePlan();
    void transportRows_data();
    void transportRows();
    void startsOnce();
    void verdicts_data();
    void verdicts();
    void removedSessionGetsNoAnswer();
    void failedRouteIsAnswered();
    void routeNotAsked_data();
    void routeNotAsked();
    void routeWaitIsBounded();
    void refusedAdmission_data();
    void refusedAdmission();
    void sessionEndsWaitForTheDatabase_data();
    void sessionEndsWaitForTheDatabase();
    void failedRowWriteIsSentAgain_data();
    void failedRowWriteIsSentAgain();
    void newerStatusWriteStands_data();
    void newerStatusWriteStands();
    void statusWriteGoesAheadOfItsKeptEnd_data();
    void statusWriteGoesAheadOfItsKeptEnd();
    void rowOrderHoldsAmidOtherRows_data();
    void rowOrderHoldsAmidOtherRows();
    void keptWritesAreBounded();
    void keptEndsBelongToTheirDatabase_data();
    void keptEndsBelongToTheirDatabase();
    void statusWriteBacks_data();
    void statusWriteBacks();
    void heldAdmission_data();
    void heldAdmission();
    void callsPerRequest();
    void replacedBindingsLeave();
    void authenticatedCallWaits_data();
    void authenticatedCallWaits();
    void logLevelDropsLines_data();
    void logLevelDropsLines();

private:
    void startEngine(const QList<QVariantList>& transportRows, const QStringList& transportColumns,
                     const QString& database = QString());
    // The engine with one transport (id 3, "main") on a free port, connected
    // to `database`; the port.
    quint16 startOnFreePort(const QString& database = QString());
    // Every queued PROC_DEL_SESSION and PROC_SET_SESSION_STATUS from `from` on.
    QStringList rowWritesFrom(int from) const;
    int lines(const QString& part) const;
    // The engine started and row 31's status write (`ssn` refused) queued,
    // then the database away while the write is on its way; the write's
    // index (-1: none queued).
    int statusWriteOnItsWay(CPJSIP_REG_Session& ssn);
    // The queued statements from `from` on, values written in, without "select * from ".
    QStringList queuedFrom(int from) const;

    std::unique_ptr<CSIPMediaEngine> mEngine;
    std::unique_ptr<ScriptedDb> mDb;
    QStringList mLog;
    QList<int> mLogLevels;
    quint16 mSipPort = 0;
};

void TstEngine::init()
{
    mDb = std::make_unique<ScriptedDb>();
    mEngine = std::make_unique<CSIPMediaEngine>();
    mLog.clear();
    mLogLevels.clear();
    connect(mEngine.get(), &CSIPMediaEngine::logSignal, this, [this](int level, const QString& m) {
        mLog << m;
        mLogLevels << level;
    });
    connect(mEngine.get(), SIGNAL(CallExecuteSqlQuery(const QString&, const QVector<QVariant>&, bool&, PSDBDataAnswer&)),
            mDb.get(), SLOT(ExecuteSqlQuery(const QString&, const QVector<QVariant>&, bool&, PSDBDataAnswer&)));
    connect(mEngine.get(), SIGNAL(CallExecuteSqlQueryAnync(QObject*, const QString&, const QVector<QVariant>&)),
            mDb.get(), SLOT(AddSqlQuery(QObject*, const QString&, const QVector<QVariant>&)), Qt::DirectConnection);
    connect(mEngine.get(), SIGNAL(CallQueueRefusableSqlQuery(QObject*, const QString&, const QVector<QVariant>&)),
            mDb.get(), SLOT(AddRefusableSqlQuery(QObject*, const QString&, const QVector<QVariant>&)),
            Qt::DirectConnection);
    connect(mDb.get(), SIGNAL(sqlQueryCompleted(QObject*, bool, PSDBDataAnswer)), mEngine.get(),
            SLOT(OnSqlQueryComplete(QObject*, bool, PSDBDataAnswer)));
    connect(mDb.get(), SIGNAL(sqlQueryRefused(QObject*)), mEngine.get(), SLOT(OnSqlQueryRefused(QObject*)));
    mEngine->Start();
}

void TstEngine::cleanup()
{
    mEngine.reset();
    mDb.reset();
}

int TstEngine::lines(const QString& part) const
{
    int n = 0;
    for (const QString& l : mLog)
        n += l.contains(part) ? 1 : 0;
    return n;
}

int TstEngine::statusWriteOnItsWay(CPJSIP_REG_Session& ssn)
{
    startOnFreePort();
    ssn.set_db_id(31);
    ssn.set_AStatus(pjASuserAuthFail);
    if (!mEngine->OnStatusSession(&ssn, true, false, false))
        return -1;
    const int status = mDb->indexOf("PROC_SET_SESSION_STATUS");
    mEngine->onDBstatusChanged(dsNotConnected, QString());
    return status;
}

QStringList TstEngine::queuedFrom(int from) const
{
    QStringList out;
    for (int i = from; i < mDb->queued.size(); ++i)
        out << CSIPMediaEngine::fillStatement(mDb->queued.at(i).sql, mDb->queued.at(i).values)
                   .remove(QStringLiteral("select * from "));
    return out;
}

QStringList TstEngine::rowWritesFrom(int from) const
{
    QStringList out;
    for (const QString& st : queuedFrom(from))
        if (st.startsWith("PROC_DEL_SESSION") || st.startsWith("PROC_SET_SESSION_STATUS"))
            out << st;
    return out;
}

void TstEngine::startEngine(const QList<QVariantList>& transportRows, const QStringList& transportColumns,
                            const QString& database)
{
    mDb->syncAnswer = [=](const QString& q) -> Rows {
        if (q.contains("SIP_LOG_LEVEL"))
            return {{"INT_VALUE"}, {{QVariant()}}};
        if (q.contains("NOTIFY_SBC_RUN"))
            return {{"RESULT"}, {{3}}};
        if (q.contains("GET_SIP_TRANSPORTS"))
            return {transportColumns, transportRows};
        return {{"MEDIA_SERVER_ID"}, {}};
    };
    mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"), database);
}

quint16 TstEngine::startOnFreePort(const QString& database)
{
    const quint16 port = freeUdpPort();
    startEngine({{3, "udp", "127.0.0.1", port, "main", 0}}, {"ID", "PROTOCOL", "IP", "PORT", "NAME", "IS_IP_V6"},
                database);
    return port;
}

void TstEngine::fillStatement_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QString>("filled");
    QTest::newRow("register") << "f(?,?,?,?,?,?,?)"
                              << QVariantList{1, "abc", 2, "alice", "10.0.0.7", 5060, 3600}
                              << "f(1,'abc',2,'alice','10.0.0.7',5060,3600)";
    QTest::newRow("nulls and a negative id") << "f(?,?,?,?)"
                                             << QVariantList{-1, QVariant(QVariant::String), QVariant(QVariant::Int), ""}
                                             << "f(-1,null,null,'')";
    QTest::newRow("quotes doubled, markers kept") << "f(?,?)" << QVariantList{"O'Brien", "x%3'?%1"}
                                                  << "f('O''Brien','x%3''?%1')";
}

void TstEngine::fillStatement()
{
    QFETCH(QString, statement);
    QFETCH(QVariantList, values);
    QFETCH(QString, filled);
    QCOMPARE(CSIPMediaEngine::fillStatement(statement, values.toVector()), filled);
}

void TstEngine::routePlan_data()
{
    QTest::addColumn<Rows>("answer");
    QTest::addColumn<QStringList>("steps");
    const QStringList all{"ATTR_TO", "ATTR_FROM", "STEP", "STEP_METHOD", "ANSWER_TO", "TALK_TO", "STEP_CONF",
                          "STEP_PAUSE", "CODEC_SET", "MUST_REC", "TR_ID"};
    const QVariant null;
    QTest::newRow("full row") << Rows{all, {{"sip:a@h", "sip:b@h", 1, 0, 30, 120, 1, 5, "PCMA,PCMU", 1, 7}}}
                              << QStringList{"sip:a@h|sip:b@h|0|30|120|1|5|PCMA;PCMU|1|7"};
    QTest::newRow("nulls take the defaults")
        << Rows{all, {{null, null, null, 2, null, null, null, null, null, null, null}}}
        << QStringList{"||2|60|-1|0|-1||0|-1"};
    QTest::newRow("empty codec parts stay") << Rows{{"STEP_METHOD", "CODEC_SET"}, {{0, "PCMA,,PCMU"}, {1, ""}}}
                                            << QStringList{"||0|60|-1|0|-1|PCMA;;PCMU|0|-1", "||1|60|-1|0|-1||0|-1"};
    QTest::newRow("rows without a usable method give no step")
        << Rows{{"STEP_METHOD", "ATTR_TO"}, {{null, "x"}, {"abc", "y"}, {-2, "z"}}}
        << QStringList{"z||-2|60|-1|0|-1||0|-1"};
    QTest::newRow("no method column: empty plan") << Rows{{"ATTR_TO"}, {{"x"}}} << QStringList{};
}

void TstEngine::routePlan()
{
    QFETCH(Rows, answer);
    QFETCH(QStringList, steps);
    PSDBDataAnswer a = makeAnswer(answer);
    CSBC_ROUTE_Plan plan;
    plan.step = 3;
    plan.plan.append(CSBC_ROUTE_Step());
    CSIPMediaEngine::doBuilRoutePlan(plan, a);
    delete a;
    QCOMPARE(plan.step, 0u);
    QStringList got;
    for (const CSBC_ROUTE_Step& s : plan.plan)
        got << QStringList{s.uriTo, s.uriFrom, QString::number(s.method), QString::number(s.toAnswer),
                           QString::number(s.toTalk), QString::number(s.makeConf), QString::number(s.toStep),
                           QStringList(s.codecSet).join(';'), QString::number(s.makeRecord), QString::number(s.trID)}
                   .join('|');
    QCOMPARE(got, steps);
}

void TstEngine::transportRows_data()
{
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<bool>("attached");
    QTest::addColumn<QString>("line");
    const QString full = "we TRY START endpont transport: edge[ID=4, IP=127.0.0.1:%1, PROTOCOL=udp]";
    QTest::newRow("all columns") << QStringList{"ID", "PROTOCOL", "IP", "PORT", "NAME", "IS_IP_V6"} << true << full;
    QTest::newRow("no IS_IP_V6: not IPv6") << QStringList{"ID", "PROTOCOL", "IP", "PORT", "NAME"} << true << full;
    QTest::newRow("no NAME: skipped") << QStringList{"ID", "PROTOCOL", "IP", "PORT", "IS_IP_V6"} << false << "";
    QTest::newRow("no PORT: skipped") << QStringList{"ID", "PROTOCOL", "IP", "NAME"} << false << "";
}

void TstEngine::transportRows()
{
    QFETCH(QStringList, columns);
    QFETCH(bool, attached);
    QFETCH(QString, line);
    const quint16 port = freeUdpPort();
    const QHash<QString, QVariant> values{{"ID", 4},       {"PROTOCOL", "udp"}, {"IP", "127.0.0.1"},
                                          {"PORT", port},  {"NAME", "edge"},    {"IS_IP_V6", QVariant()}};
    QVariantList row;
    for (const QString& c : columns)
        row << values.value(c);
    startEngine({row}, columns);
    QVERIFY(mEngine->endpoint());
    // The segment received over SBCP1 is a bound value of both lookups.
    QCOMPARE(mDb->sync.size(), 4);
    QCOMPARE(mDb->sync.at(2).sql, QStringLiteral("select * from GET_SIP_TRANSPORTS(?)"));
    QCOMPARE(mDb->sync.at(2).values, QVector<QVariant>{QStringLiteral("SEG")});
    QCOMPARE(mDb->sync.at(3).values, QVector<QVariant>{QStringLiteral("SEG")});
    QCOMPARE(lines("we FOUND 1 transport(s)"), 1);
    QCOMPARE(lines("we TRY START"), attached ? 1 : 0);
    if (attached) {
        QCOMPARE(lines(line.arg(port)), 1);
        QCOMPARE(lines("endpont transport: edge[ID=4] -> STARTED"), 1);
        QCOMPARE(mEngine->endpoint()->transports().size(), 1);
    }
}

void TstEngine::startsOnce()
{
    const quint16 port = startOnFreePort();
    QCOMPARE(lines("Set SIP log level to 0"), 1);
    QCOMPARE(lines("INFORM DB about START SBC  - DB RESULT(3)"), 1);
    // The database comes back: the running endpoint is left alone.
    mEngine->onDBstatusChanged(dsNotConnected, QString());
    mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"));
    QCOMPARE(mDb->sync.size(), 4);
    QCOMPARE(lines("INFORM DB about START SBC"), 1);
    // While the database is away requests are refused at once.
    mEngine->onDBstatusChanged(dsNotConnected, QString());
    SipPhone phone;
    phone.send(phone.registerRequest("alice", "away-1", 1, "a1", port), port);
    QVERIFY(phone.waitFor(1));
    QCOMPARE(phone.codes(), QList<int>{503});
    QVERIFY(phone.answers().at(0).contains("SIP/2.0 503 SBC server can not process REGISTER request\r\n"));
    QVERIFY(phone.answers().at(0).contains("\r\nRetry-After: 5\r\n"));
    QVERIFY(mDb->queued.isEmpty());
    // The stop notice goes only to a connected database.
    mEngine->ShutDownEndPoints();
    QCOMPARE(lines("INFORM DB about STOP SBC"), 0);
    mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"));
    mEngine->ShutDownEndPoints();
    QCOMPARE(lines("INFORM DB about STOP SBC  - DB RESULT(3)"), 1);
}

void TstEngine::verdicts_data()
{
    QTest::addColumn<bool>("failed");
    QTest::addColumn<Rows>("answer");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("removedId");
    const QVariant null;
    QTest::newRow("no verdict (NULL)") << false << Rows{{"SESS_ID", "AUTH_STATUS"}, {{null, null}}} << 404
                                       << "User or password not found" << -1;
    QTest::newRow("no verdict (no column)") << false << Rows{{"SESS_ID"}, {{null}}} << 404
                                            << "User or password not found" << -1;
    QTest::newRow("no row") << false << Rows{{"SESS_ID", "AUTH_STATUS"}, {}} << 404 << "User or password not found"
                            << -1;
    QTest::newRow("request failed: a server fault") << true << Rows{} << 500 << "Server Internal Error" << -1;
    // An unknown account is challenged as a known one is.
    QTest::newRow("unknown user: challenged in the procedure's realm")
        << false << Rows{{"SESS_ID", "AUTH_STATUS", "REALM"}, {{null, 3, "corp.realm"}}} << 401
        << "realm=\"corp.realm\"" << -1;
    QTest::newRow("unknown user without a realm: the default one") << false
                                                                  << Rows{{"SESS_ID", "AUTH_STATUS"}, {{null, 3}}}
                                                                  << 401 << "wsfc-xkjd-mrhtxb" << -1;
    QTest::newRow("limit: the row is removed") << false << Rows{{"SESS_ID", "AUTH_STATUS"}, {{42, 7}}} << 403
                                               << "Call limit detected" << 42;
    QTest::newRow("challenge in the default realm")
        << false << Rows{{"SESS_ID", "AUTH_STATUS", "PASSMODE", "PASSWD"}, {{5, 1, 1, "s3cret"}}} << 401
        << "wsfc-xkjd-mrhtxb" << -1;
    QTest::newRow("admitted without a challenge")
        << false << Rows{{"SESS_ID", "AUTH_STATUS", "EXPIRE_REAL"}, {{6, 2, 120}}} << 200 << "Expires: 120" << -1;
}

void TstEngine::verdicts()
{
    QFETCH(bool, failed);
    QFETCH(Rows, answer);
    QFETCH(int, code);
    QFETCH(QString, reason);
    QFETCH(int, removedId);
    const quint16 port = startOnFreePort();
    SipPhone phone;
    phone.send(phone.registerRequest("o'hara", "cid'1", 1, "v1", port, 300), port);
    QVERIFY(phone.waitFor(1));
    QCOMPARE(phone.codes(), QList<int>{100});
    QCOMPARE(mDb->queued.size(), 1);
    QCOMPARE(mDb->queued.at(0).sql, QStringLiteral("select * from PROC_NEW_REGISTER_SESSION(?,?,?,?,?,?,?)"));
    QCOMPARE(mDb->queued.at(0).values,
             (QVector<QVariant>{1, "cid'1", 3, "o'hara", "127.0.0.1", int(phone.port()), 300}));
    QCOMPARE(lines(QStringLiteral("Call DB: 0 -> [select * from PROC_NEW_REGISTER_SESSION(1,'cid''1',3,'o''hara',"
                                  "'127.0.0.1',%1,300)]")
                       .arg(phone.port())),
             1);
    mDb->complete(0, failed ? nullptr : &answer);
    QVERIFY(phone.waitFor(2));
    QCOMPARE(phone.codes().at(1), code);
    QVERIFY2(phone.answers().at(1).contains(reason.toLatin1()), phone.answers().at(1).constData());
    const int del = mDb->indexOf("PROC_DEL_SESSION");
    if (removedId >= 0) {
        QVERIFY(del >= 0);
        QCOMPARE(mDb->queued.at(del).values.at(0).toInt(), removedId);
    }
    // The password never reaches the log.
    QCOMPARE(lines("s3cret"), 0);
}

void TstEngine::removedSessionGetsNoAnswer()
{
    const quint16 port = startOnFreePort();
    SipPhone phone;
    phone.send(phone.request("INVITE", "bob", "c1", 1, "i1", port), port);
    QVERIFY(phone.waitFor(1));
    QCOMPARE(mDb->queued.size(), 1);
    // Cancelled while the database decides: the session is removed...
    phone.send(phone.request("CANCEL", "bob", "c1", 1, "i1", port), port);
    QVERIFY(phone.waitFor(3));
    QCOMPARE(phone.codes(), (QList<int>{100, 200, 487}));
    // It has no row yet: nothing to end now.
    QCOMPARE(mDb->indexOf("PROC_DEL_SESSION"), -1);
    phone.send(phone.request("ACK", "bob", "c1", 1, "i1", port), port);
    // ...deleted on the endpoint's next pump, and a new request takes the
    // same key (and perhaps the same address).
    QTest::qWait(700);
    phone.clear();
    phone.send(phone.request("INVITE", "bob", "c1", 2, "i2", port), port);
    QVERIFY(QTest::qWaitFor([&] { return mDb->indexOf("PROC_NEW_INVITE_SESSION", 1) > 0; }, 3000));
    const int second = mDb->indexOf("PROC_NEW_INVITE_SESSION", 1);
    QVERIFY(phone.waitFor(1));
    // The first request's admission arrives late: it is only logged.
    const Rows admitted{{"SESS_ID", "AUTH_STATUS"}, {{11, 2}}};
    mDb->complete(0, &admitted);
    phone.settle(300);
    QCOMPARE(phone.codes(), QList<int>{100});
    QCOMPARE(mDb->indexOf("BUILD_SESSION_ROUTE"), -1);
    QCOMPARE(mDb->indexOf("PROC_SET_SESSION_STATUS"), -1);
    QCOMPARE(lines("Async SQL[0] call COMPLETED:"), 1);
    // The row the database made for it is ended as the session ended.
    const int ended = mDb->indexOf("PROC_DEL_SESSION", second + 1);
    QVERIFY(ended > second);
    QCOMPARE(mDb->queued.at(ended).values.at(0).toLongLong(), 11);
    QCOMPARE(mDb->queued.at(ended).values.size(), 4);
    QCOMPARE(mDb->queued.at(ended).values.mid(2), (QVector<QVariant>{0, QStringLiteral("Call completed")}));
    QCOMPARE(mDb->indexOf("PROC_DEL_SESSION"), ended);
    // The new request gets its own answer.
    const Rows unknown{{"SESS_ID", "AUTH_STATUS"}, {{QVariant(), 3}}};
    mDb->complete(second, &unknown);
    QVERIFY(phone.waitFor(2));
    QCOMPARE(phone.codes().at(1), 401);
}

void TstEngine::failedRouteIsAnswered()
{
    const quint16 port = startOnFreePort();
    SipPhone phone;
    phone.send(phone.request("INVITE", "bob", "r1", 1, "r1", port), port);
    QVERIFY(phone.waitFor(1));
    QCOMPARE(mDb->queued.at(0).values.at(6).toString(), QStringLiteral("<sip:bob@127.0.0.1>"));
    const Rows admitted{{"SESS_ID", "AUTH_STATUS"}, {{12, 2}}};
    mDb->complete(0, &admitted);
    QVERIFY(QTest::qWaitFor([&] { return mDb->indexOf("BUILD_SESSION_ROUTE") > 0; }, 3000));
    const int route = mDb->indexOf("BUILD_SESSION_ROUTE");
    QCOMPARE(mDb->queued.at(route).values, QVector<QVariant>{12});
    mDb->complete(route, nullptr);
    QVERIFY(phone.waitFor(2));
    QCOMPARE(phone.codes().at(1), 500);
    QVERIFY(phone.answers().at(1).startsWith("SIP/2.0 500 Server Internal Error\r\n"));
    QCOMPARE(lines("Fail SQL request [cid=r1]->TRY complete session"), 1);
}

void TstEngine::routeNotAsked_data()
{
    // An admitted call whose route cannot be asked for is answered at once
    // as a request the database could not take, and ends as a refused call
    // does: its row (with the status the call wrote) is ended once the
    // database takes statements again.
    QTest::addColumn<QString>("when");
    QTest::addColumn<Rows>("admission");
    QTest::addColumn<QStringList>("afterwards");
    const QStringList admittedColumns{"SESS_ID", "AUTH_STATUS"};
    QTest::newRow("database marked away") << "away" << Rows{admittedColumns, {{13, 2}}}
                                          << QStringList{"PROC_SET_SESSION_STATUS(13,null,1,null)",
                                                         "PROC_DEL_SESSION(13,41,0,'Call completed')"};
    QTest::newRow("queue full") << "full" << Rows{admittedColumns, {{13, 2}}}
                                << QStringList{"PROC_SET_SESSION_STATUS(13,null,1,null)",
                                               "PROC_DEL_SESSION(13,41,0,'Call completed')"};
    QTest::newRow("no row id") << "no row" << Rows{{"AUTH_STATUS"}, {{2}}} << QStringList{};
    // The admission after a challenge is written with the call's function
    // status: both are kept, ahead of the end.
    QTest::newRow("database away after the challenge")
        << "away, challenged" << Rows{{"SESS_ID", "AUTH_STATUS", "PASSMODE", "PASSWD"}, {{7, 1, 1, "pw"}}}
        << QStringList{"PROC_SET_SESSION_STATUS(7,2,1,null)", "PROC_DEL_SESSION(7,41,0,'Call completed')"};
}

void TstEngine::routeNotAsked()
{
    QFETCH(QString, when);
    QFETCH(Rows, admission);
    QFETCH(QStringList, afterwards);
    const quint16 port = startOnFreePort();
    SipPhone phone;
    phone.send(phone.request("INVITE", "bob", "na1", 1, "n1", port), port);
    QVERIFY(phone.waitFor(1));
    QCOMPARE(mDb->queued.size(), 1);
    const bool challenged = when.contains("challenged");
    if (challenged) {
        mDb->complete(0, &admission);
        QVERIFY(phone.waitFor(2));
        QCOMPARE(phone.codes(), (QList<int>{100, 401}));
        phone.send(phone.request("ACK", "bob", "na1", 1, "n1", port), port);
    }
    // Before the admission reaches the engine (or the credentials arrive).
    if (when.startsWith("away"))
        mEngine->onDBstatusChanged(dsNotConnected, QString());
    else if (when == "full")
        mDb->full = true;
    const int before = mDb->queued.size();
    if (challenged) {
        const SipMessagePtr challenge = phone.at(1);
        const QByteArray extra =
            SipPhone::authorization(challenge.get(), "bob", "pw", "INVITE", SipPhone::serverUri(port));
        QVERIFY(!extra.isEmpty());
        phone.send(phone.request("INVITE", "bob", "na1", 2, "n2", port, -1, extra), port);
    } else {
        mDb->complete(0, &admission);
    }
    // The final answer (the request with credentials has its own 100).
    int finalAt = -1;
    QVERIFY(QTest::qWaitFor(
        [&] {
            phone.settle(0);
            const QList<int> codes = phone.codes();
            for (int i = challenged ? 2 : 1; i < codes.size(); ++i)
                if (codes.at(i) >= 200)
                    finalAt = i;
            return finalAt > 0;
        },
        5000));
    const QByteArray answer = phone.answers().at(finalAt);
    QVERIFY2(answer.startsWith("SIP/2.0 503 SBC server can not process INVITE request\r\n"), answer.constData());
    QVERIFY(answer.contains("\r\nRetry-After: 5\r\n"));
    phone.send(phone.request("ACK", "bob", "na1", challenged ? 2 : 1, challenged ? "n2" : "n1", port), port);
    QCOMPARE(mDb->indexOf("BUILD_SESSION_ROUTE"), -1);
    QTRY_COMPARE(mEngine->endpoint()->regSessionCount(), 0);
    QCOMPARE(mEngine->endpoint()->routeWaitCount(), 0);
    QCOMPARE(lines("Route not asked [cid=na1]"), 1);
    // Nothing reached the database meanwhile.
    QCOMPARE(mDb->queued.size(), before);
    QCOMPARE(mEngine->pendingEndCount(), afterwards.size());

    // The database takes statements again: the row's writes go, in order.
    mDb->full = false;
    if (when.startsWith("away")) {
        mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"));
    } else {
        phone.send(phone.registerRequest("carol", "na-next", 1, "n9", port), port);
        QVERIFY(QTest::qWaitFor([&] { return mDb->indexOf("PROC_NEW_REGISTER_SESSION", before) >= 0; }, 3000));
        const Rows unknown{{"SESS_ID", "AUTH_STATUS"}, {{QVariant(), 3}}};
        mDb->complete(mDb->indexOf("PROC_NEW_REGISTER_SESSION", before), &unknown);
    }
    QCOMPARE(rowWritesFrom(before), afterwards);
    QCOMPARE(mEngine->pendingEndCount(), 0);
    phone.settle(100);
    QCOMPARE(phone.codes().count(503), 1);
}

void TstEngine::routeWaitIsBounded()
{
    // A call whose route never comes is answered 500 after the bound, and
    // its row ended; the route that comes later finds nobody.
    const quint16 port = startOnFreePort();
    QVERIFY(mEngine->endpoint());
    mEngine->endpoint()->setRouteWaitMs(1000);
    SipPhone phone;
    phone.send(phone.request("INVITE", "bob", "rw1", 1, "w1", port), port);
    QVERIFY(phone.waitFor(1));
    const Rows admitted{{"SESS_ID", "AUTH_STATUS"}, {{14, 2}}};
    mDb->complete(0, &admitted);
    QVERIFY(QTest::qWaitFor([&] { return mDb->indexOf("BUILD_SESSION_ROUTE") > 0; }, 3000));
    const int route = mDb->indexOf("BUILD_SESSION_ROUTE");
    QCOMPARE(mEngine->endpoint()->routeWaitCount(), 1);
    phone.settle(300);
    QCOMPARE(phone.codes(), QList<int>{100});
    QVERIFY(phone.waitFor(2));
    QVERIFY2(phone.answers().at(1).startsWith("SIP/2.0 500 "), phone.answers().at(1).constData());
    phone.send(phone.request("ACK", "bob", "rw1", 1, "w1", port), port);
    QTRY_COMPARE(mEngine->endpoint()->regSessionCount(), 0);
    QCOMPARE(mEngine->endpoint()->routeWaitCount(), 0);
    const int del = mDb->indexOf("PROC_DEL_SESSION", route);
    QVERIFY(del > route);
    QCOMPARE(mDb->queued.at(del).values.at(0).toInt(), 14);
    const Rows plan{{"ATTR_TO", "STEP_METHOD"}, {{"sip:alice@127.0.0.1", 0}}};
    mDb->complete(route, &plan);
    phone.settle(300);
    QCOMPARE(phone.codes().count(302), 0);
    QCOMPARE(phone.codes().count(500), phone.count() - 1);
}

void TstEngine::refusedAdmission_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::newRow("REGISTER") << QByteArray("REGISTER");
    QTest::newRow("INVITE") << QByteArray("INVITE");
}

void TstEngine::refusedAdmission()
{
    // A new session's statement the database did not run in time: the
    // request is asked to come back, and no row is there to end.
    QFETCH(QByteArray, method);
    const quint16 port = startOnFreePort();
    SipPhone phone;
    phone.send(phone.request(method, "bob", "busy-1", 1, "b1", port, method == "REGISTER" ? 300 : -1), port);
    QVERIFY(phone.waitFor(1));
    QCOMPARE(mDb->queued.size(), 1);
    QVERIFY(mDb->queued.at(0).refusable);
    mDb->refuse(0);
    QVERIFY(phone.waitFor(2));
    QVERIFY2(phone.answers().at(1).startsWith("SIP/2.0 503 SBC server can not process " + method + " request\r\n"),
             phone.answers().at(1).constData());
    QVERIFY(phone.answers().at(1).contains("\r\nRetry-After: 5\r\n"));
    QCOMPARE(lines("Async SQL[0] call REFUSED"), 1);
    QCOMPARE(mEngine->pendingTaskCount(), 0);
    phone.settle(100);
    QCOMPARE(mDb->queued.size(), 1);

    // Admitted: what follows must reach the database and is not refusable.
    phone.clear();
    phone.send(phone.request(method, "bob", "busy-2", 1, "b2", port, method == "REGISTER" ? 300 : -1), port);
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 2; }, 3000));
    QVERIFY(mDb->queued.at(1).refusable);
    const Rows admitted{{"SESS_ID", "AUTH_STATUS", "EXPIRE_REAL"}, {{41, 2, 300}}};
    mDb->complete(1, &admitted);
    // A registration ends (a refresh and the end go to the database); a
    // call asks for its route.
    if (method == "REGISTER") {
        QVERIFY(phone.waitFor(2));
        phone.send(phone.registerRequest("bob", "busy-2", 2, "b3", port, 0), port);
    }
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() > 2; }, 3000));
    for (int i = 2; i < mDb->queued.size(); ++i)
        QVERIFY2(!mDb->queued.at(i).refusable, qPrintable(mDb->queued.at(i).sql));
}

void TstEngine::sessionEndsWaitForTheDatabase_data()
{
    QTest::addColumn<bool>("away");
    QTest::newRow("database away") << true;
    QTest::newRow("queue full") << false;
}

void TstEngine::sessionEndsWaitForTheDatabase()
{
    // Registrations that end while the database takes no statement are
    // ended there, oldest first, once it takes them again.
    QFETCH(bool, away);
    const quint16 port = startOnFreePort();
    SipPhone phone;
    const Rows admitted{{"SESS_ID", "AUTH_STATUS", "EXPIRE_REAL"}, {{21, 2, 300}}};
    const Rows admitted2{{"SESS_ID", "AUTH_STATUS", "EXPIRE_REAL"}, {{22, 2, 300}}};
    phone.send(phone.registerRequest("alice", "end-1", 1, "e1", port), port);
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 1; }, 3000));
    mDb->complete(0, &admitted);
    phone.send(phone.registerRequest("bob", "end-2", 1, "e2", port), port);
    QVERIFY(QTest::qWaitFor([&] { return mDb->indexOf("PROC_NEW_REGISTER_SESSION", 1) > 0; }, 3000));
    mDb->complete(mDb->indexOf("PROC_NEW_REGISTER_SESSION", 1), &admitted2);
    auto okCount = [&](int n) {
        return QTest::qWaitFor(
            [&] {
                phone.settle(0);
                return phone.codes().count(200) == n;
            },
            3000);
    };
    QVERIFY(okCount(2));

    if (away)
        mEngine->onDBstatusChanged(dsNotConnected, QString());
    else
        mDb->full = true;
    const int before = mDb->queued.size();
    phone.send(phone.registerRequest("alice", "end-1", 2, "e3", port, 0), port);
    phone.send(phone.registerRequest("bob", "end-2", 2, "e4", port, 0), port);
    QVERIFY(okCount(4));
    QCOMPARE(mEngine->pendingEndCount(), 2);
    QCOMPARE(mDb->indexOf("PROC_DEL_SESSION", before), -1);

    mDb->full = false;
    if (away) {
        mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"));
    } else {
        // A statement that succeeds shows the database takes them again.
        const int renew = mDb->indexOf("PROC_RENEW_REGISTER_SESSION");
        QVERIFY(renew < 0); // refused as well while full
        phone.send(phone.registerRequest("carol", "end-3", 1, "e5", port), port);
        QVERIFY(QTest::qWaitFor([&] { return mDb->indexOf("PROC_NEW_REGISTER_SESSION", before) >= 0; }, 3000));
        const Rows unknown{{"SESS_ID", "AUTH_STATUS"}, {{QVariant(), 3}}};
        mDb->complete(mDb->indexOf("PROC_NEW_REGISTER_SESSION", before), &unknown);
    }
    QCOMPARE(mEngine->pendingEndCount(), 0);
    const int first = mDb->indexOf("PROC_DEL_SESSION", before);
    QVERIFY(first >= 0);
    const int second = mDb->indexOf("PROC_DEL_SESSION", first + 1);
    QVERIFY(second > first);
    QCOMPARE(mDb->queued.at(first).values,
             (QVector<QVariant>{21, 0, 2, QStringLiteral("registration removed")}));
    QCOMPARE(mDb->queued.at(second).values.at(0).toInt(), 22);
}

void TstEngine::failedRowWriteIsSentAgain_data()
{
    // A row's end, or a status write, whose statement fails goes again
    // after the next statement that succeeds, a bounded number of times.
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("dropped"); // what the line of the drop names
    QTest::newRow("session end") << "PROC_DEL_SESSION" << "end";
    QTest::newRow("status write") << "PROC_SET_SESSION_STATUS" << "status";
}

void TstEngine::failedRowWriteIsSentAgain()
{
    QFETCH(QString, statement);
    QFETCH(QString, dropped);
    const quint16 port = startOnFreePort();
    SipPhone phone;
    // A session without an endpoint: its status change is reported by the test.
    CPJSIP_REG_Session refused(nullptr, nullptr, true);
    if (statement == "PROC_DEL_SESSION") {
        const Rows admitted{{"SESS_ID", "AUTH_STATUS", "EXPIRE_REAL"}, {{31, 2, 300}}};
        phone.send(phone.registerRequest("alice", "fail-1", 1, "f1", port), port);
        QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 1; }, 3000));
        mDb->complete(0, &admitted);
        QVERIFY(phone.waitFor(2));
        phone.send(phone.registerRequest("alice", "fail-1", 2, "f2", port, 0), port);
    } else {
        refused.set_db_id(31);
        refused.set_AStatus(pjASuserAuthFail);
        QVERIFY(mEngine->OnStatusSession(&refused, true, false, false));
    }
    QVERIFY(QTest::qWaitFor([&] { return mDb->indexOf(statement) >= 0; }, 3000));
    auto lastWrite = [&] {
        int found = -1;
        for (int i = mDb->indexOf(statement); i >= 0; i = mDb->indexOf(statement, i + 1))
            found = i;
        return found;
    };
    int sent = 0;
    for (int attempt = 1; attempt <= CSIPMediaEngine::MaxEndAttempts; ++attempt) {
        const int write = lastWrite();
        QVERIFY(write >= 0);
        QCOMPARE(mDb->queued.at(write).values.at(0).toInt(), 31);
        ++sent;
        mDb->complete(write, nullptr);
        if (attempt == CSIPMediaEngine::MaxEndAttempts)
            break;
        // Kept, not sent again at once...
        QCOMPARE(mEngine->pendingEndCount(), 1);
        QCOMPARE(lastWrite(), write);
        // ...but after a statement that succeeds.
        const int next = mDb->queued.size();
        const QByteArray tag = "fail-x" + QByteArray::number(attempt);
        phone.send(phone.registerRequest("dave", tag, 1, tag, port), port);
        QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() > next; }, 3000));
        const Rows unknown{{"SESS_ID", "AUTH_STATUS"}, {{QVariant(), 3}}};
        mDb->complete(next, &unknown);
        QVERIFY(lastWrite() > write);
    }
    QCOMPARE(sent, CSIPMediaEngine::MaxEndAttempts);
    QCOMPARE(mEngine->pendingEndCount(), 0);
    const QString line = QStringLiteral("Session %1 dropped after %2 failed attempts [sess_id=31]")
                             .arg(dropped)
                             .arg(CSIPMediaEngine::MaxEndAttempts);
    QCOMPARE(lines(line), 1);
    QCOMPARE(mLogLevels.at(mLog.indexOf(line)), 0);
    QCOMPARE(mEngine->rowsTracked(), 0);
}

void TstEngine::newerStatusWriteStands_data()
{
    // Two status writes of one row, the older one failing (a lock conflict,
    // a reconnect between the two): once every write has gone the row holds
    // the newer one's values, and those of the older one that the newer
    // does not set.
    QTest::addColumn<bool>("olderSetsFunction"); // the older one writes a function status too
    QTest::addColumn<bool>("newerAfterKeep");    // the newer one is made once the older has failed
    QTest::addColumn<bool>("newerFails");        // and fails too, then both go again
    QTest::addColumn<int>("auth");               // what the row holds in the end
    QTest::addColumn<int>("function");           // -1: never written
    QTest::newRow("newer on its way succeeds") << false << false << false << 2 << -1;
    QTest::newRow("newer made after the older was kept") << false << true << false << 2 << -1;
    QTest::newRow("older writes a value the newer does not") << true << false << false << 2 << 1;
    QTest::newRow("the same, newer made after the keep") << true << true << false << 2 << 1;
    QTest::newRow("both fail, then go again") << true << false << true << 2 << 1;
}

void TstEngine::newerStatusWriteStands()
{
    QFETCH(bool, olderSetsFunction);
    QFETCH(bool, newerAfterKeep);
    QFETCH(bool, newerFails);
    QFETCH(int, auth);
    QFETCH(int, function);
    startOnFreePort();
    const Rows ok{{"RESULT"}, {{0}}};
    // A session without an endpoint: its status changes are reported by the test.
    CPJSIP_REG_Session ssn(nullptr, nullptr, true);
    ssn.set_db_id(31);
    ssn.set_AStatus(pjASuserAuthFail);
    if (olderSetsFunction)
        ssn.set_FStatus(pjFSrouteDefining);
    QVERIFY(mEngine->OnStatusSession(&ssn, true, olderSetsFunction, false));
    const int older = mDb->indexOf("PROC_SET_SESSION_STATUS");
    QVERIFY(older >= 0);
    int newer = -1;
    auto makeNewer = [&] {
        const int from = mDb->queued.size();
        ssn.set_AStatus(pjASuserDefined);
        mEngine->OnStatusSession(&ssn, true, false, false);
        newer = mDb->indexOf("PROC_SET_SESSION_STATUS", from);
    };
    if (!newerAfterKeep)
        makeNewer();
    mDb->complete(older, nullptr);
    if (newerAfterKeep)
        makeNewer();
    QVERIFY(newer > older);
    mDb->complete(newer, newerFails ? nullptr : &ok);
    // Whatever was kept goes again once the database takes statements, and
    // now succeeds.
    for (int round = 0; round < 4; ++round) {
        QList<int> open;
        for (int i = 0; i < mDb->queued.size(); ++i) {
            bool done = false;
            for (const auto& a : qAsConst(mDb->answered))
                done = done || a.first == i;
            if (!done)
                open << i;
        }
        if (open.isEmpty()) {
            if (mEngine->pendingEndCount() == 0)
                break;
            mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"));
        }
        for (int i : qAsConst(open))
            mDb->complete(i, &ok);
    }
    QCOMPARE(mEngine->pendingEndCount(), 0);
    // The row as the database leaves it: the writes that succeeded, in the
    // order they ran; a null value leaves the column as it is.
    int rowAuth = -1;
    int rowFunction = -1;
    QStringList ran;
    for (const auto& a : qAsConst(mDb->answered)) {
        const ScriptedDb::Call& call = mDb->queued.at(a.first);
        if (!a.second || !call.sql.contains("PROC_SET_SESSION_STATUS"))
            continue;
        ran << CSIPMediaEngine::fillStatement(call.sql, call.values).remove(QStringLiteral("select * from "));
        if (!call.values.at(1).isNull())
            rowAuth = call.values.at(1).toInt();
        if (!call.values.at(2).isNull())
            rowFunction = call.values.at(2).toInt();
    }
    QVERIFY2(rowAuth == auth && rowFunction == function, qPrintable(ran.join(" / ")));
    QCOMPARE(mEngine->rowsTracked(), 0);
}

void TstEngine::statusWriteGoesAheadOfItsKeptEnd_data()
{
    QTest::addColumn<int>("room"); // statements the database takes when it is back (-1: any number)
    QTest::newRow("database back") << -1;
    // The status write is sent again, its end is not, and the status write
    // fails again: it still goes before its end.
    QTest::newRow("database back with room for one, which fails") << 1;
}

void TstEngine::statusWriteGoesAheadOfItsKeptEnd()
{
    // The engine hears that the database is away while a row's status
    // write is on its way (a statement ahead of it lost the connection);
    // the row's session ends meanwhile, and its end is kept; then the status
    // write fails. Once the database is back the status write still reaches
    // its row before the row's end.
    QFETCH(int, room);
    CPJSIP_REG_Session changed(nullptr, nullptr, true);
    const int status = statusWriteOnItsWay(changed);
    QVERIFY(status >= 0);
    QVERIFY(mEngine->OnDeleteSession(&changed));
    QCOMPARE(mEngine->pendingEndCount(), 1);
    mDb->complete(status, nullptr);
    QCOMPARE(mEngine->pendingEndCount(), 2);
    int back = mDb->queued.size();
    mDb->room = room;
    mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"));
    if (room == 1) {
        QCOMPARE(rowWritesFrom(back).size(), 1);
        QVERIFY(rowWritesFrom(back).at(0).startsWith("PROC_SET_SESSION_STATUS(31,"));
        QCOMPARE(mEngine->pendingEndCount(), 1);
        mDb->complete(back, nullptr);
        QCOMPARE(mEngine->pendingEndCount(), 2);
        mDb->room = -1;
        back = mDb->queued.size();
        mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"));
    }
    QCOMPARE(mEngine->pendingEndCount(), 0);
    const QStringList writes = rowWritesFrom(back);
    QCOMPARE(writes.size(), 2);
    QVERIFY2(writes.at(0).startsWith("PROC_SET_SESSION_STATUS(31,") && writes.at(1).startsWith("PROC_DEL_SESSION(31,"),
             qPrintable(writes.join(" / ")));
}

void TstEngine::rowOrderHoldsAmidOtherRows_data()
{
    // A row's status write fails while its end is kept amid thousands of
    // other rows' ends, far from both ends of the queue: it still goes
    // right ahead of its end.
    QTest::addColumn<int>("others");     // other rows' ends kept ahead of the row's end, and as many behind it
    QTest::addColumn<bool>("sentAgain"); // the status write is sent again with the ends ahead of it, and fails again
    QTest::newRow("status write fails once") << 2000 << false;
    QTest::newRow("sent again behind the others, fails again") << 2000 << true;
}

void TstEngine::rowOrderHoldsAmidOtherRows()
{
    QFETCH(int, others);
    QFETCH(bool, sentAgain);
    CPJSIP_REG_Session changed(nullptr, nullptr, true);
    const int status = statusWriteOnItsWay(changed);
    QVERIFY(status >= 0);
    CPJSIP_REG_Session other(nullptr, nullptr, true);
    for (int id = 1000; id < 1000 + 2 * others; ++id) {
        if (id == 1000 + others)
            QVERIFY(mEngine->OnDeleteSession(&changed));
        other.set_db_id(id);
        QVERIFY(mEngine->OnDeleteSession(&other));
    }
    mDb->complete(status, nullptr);
    QCOMPARE(mEngine->pendingEndCount(), 2 * others + 2);
    if (sentAgain) {
        // Room for the writes ahead of the row's end only: they and the
        // status write go, and all of them fail; its end stays kept, now
        // ahead of the others kept again behind it.
        const int back = mDb->queued.size();
        mDb->room = others + 1;
        mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"));
        const QStringList sent = rowWritesFrom(back);
        QCOMPARE(sent.size(), others + 1);
        QVERIFY(sent.last().startsWith("PROC_SET_SESSION_STATUS(31,"));
        for (int i = back; i < mDb->queued.size(); ++i)
            mDb->complete(i, nullptr);
        QCOMPARE(mEngine->pendingEndCount(), 2 * others + 2);
        mDb->room = -1;
    }
    const int back = mDb->queued.size();
    mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"));
    QCOMPARE(mEngine->pendingEndCount(), 0);
    const QStringList writes = rowWritesFrom(back);
    QCOMPARE(writes.size(), 2 * others + 2);
    int statusAt = -1;
    int endAt = -1;
    for (int i = 0; i < writes.size(); ++i) {
        if (writes.at(i).startsWith("PROC_SET_SESSION_STATUS(31,"))
            statusAt = i;
        else if (writes.at(i).startsWith("PROC_DEL_SESSION(31,"))
            endAt = i;
    }
    QVERIFY2(statusAt >= 0 && statusAt + 1 == endAt,
             qPrintable(QStringLiteral("status write at %1, end at %2").arg(statusAt).arg(endAt)));
    const Rows ok{{"RESULT"}, {{0}}};
    for (int i = back; i < mDb->queued.size(); ++i)
        mDb->complete(i, &ok);
    QCOMPARE(mEngine->rowsTracked(), 0);
}

void TstEngine::keptWritesAreBounded()
{
    // Past MaxPendingEnds kept writes the oldest is dropped, with a line,
    // and nothing of its row stays with the engine.
    startOnFreePort();
    mEngine->onDBstatusChanged(dsNotConnected, QString());
    CPJSIP_REG_Session ended(nullptr, nullptr, true);
    ended.set_rel_all(0, 2, QStringLiteral("gone"));
    for (int id = 1; id <= CSIPMediaEngine::MaxPendingEnds + 1; ++id) {
        ended.set_db_id(id);
        QVERIFY(mEngine->OnDeleteSession(&ended));
    }
    QCOMPARE(mEngine->pendingEndCount(), CSIPMediaEngine::MaxPendingEnds);
    QCOMPARE(mEngine->rowsTracked(), CSIPMediaEngine::MaxPendingEnds);
    QCOMPARE(lines("Session end dropped - too many waiting for the database [sess_id=1]"), 1);
    const int back = mDb->queued.size();
    mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"));
    QCOMPARE(mEngine->pendingEndCount(), 0);
    QCOMPARE(mEngine->rowsTracked(), 0);
    const QStringList writes = rowWritesFrom(back);
    QCOMPARE(writes.size(), CSIPMediaEngine::MaxPendingEnds);
    QCOMPARE(writes.first(), QStringLiteral("PROC_DEL_SESSION(2,0,2,'gone')"));
}

void TstEngine::keptEndsBelongToTheirDatabase_data()
{
    // Ends kept for a database go to that database only: another one (a
    // file handed over elsewhere, or the same file restored, which hands
    // the same row ids out again) would end unrelated rows.
    QTest::addColumn<bool>("sentBefore"); // sent once and failed, then kept
    QTest::addColumn<QString>("next");
    QTest::addColumn<bool>("sent");
    const QString a = QStringLiteral("fb1:/db/registrar.fdb created 2024-05-01T10:00:00.000");
    const QString b = QStringLiteral("fb1:/db/other.fdb created 2024-05-01T10:00:00.000");
    const QString restored = QStringLiteral("fb1:/db/registrar.fdb created 2024-06-02T08:30:00.000");
    QTest::newRow("the same database back") << false << a << true;
    QTest::newRow("another file handed over") << false << b << false;
    QTest::newRow("the same file restored") << false << restored << false;
    QTest::newRow("failed end, the same database back") << true << a << true;
    QTest::newRow("failed end, another database") << true << b << false;
}

void TstEngine::keptEndsBelongToTheirDatabase()
{
    QFETCH(bool, sentBefore);
    QFETCH(QString, next);
    QFETCH(bool, sent);
    const QString first = QStringLiteral("fb1:/db/registrar.fdb created 2024-05-01T10:00:00.000");
    const quint16 port = startOnFreePort(first);
    SipPhone phone;
    phone.send(phone.registerRequest("alice", "db-1", 1, "d1", port), port);
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 1; }, 3000));
    const Rows admitted{{"SESS_ID", "AUTH_STATUS", "EXPIRE_REAL"}, {{21, 2, 300}}};
    mDb->complete(0, &admitted);
    QVERIFY(phone.waitFor(2));

    if (!sentBefore)
        mEngine->onDBstatusChanged(dsNotConnected, QString());
    phone.send(phone.registerRequest("alice", "db-1", 2, "d2", port, 0), port);
    QVERIFY(phone.waitFor(3));
    QCOMPARE(phone.codes().at(2), 200);
    if (sentBefore) {
        // Sent, and lost with the database.
        QVERIFY(QTest::qWaitFor([&] { return mDb->indexOf("PROC_DEL_SESSION") > 0; }, 3000));
        mEngine->onDBstatusChanged(dsNotConnected, QString());
        mDb->complete(mDb->indexOf("PROC_DEL_SESSION"), nullptr);
    }
    QCOMPARE(mEngine->pendingEndCount(), 1);
    const int before = mDb->queued.size();

    mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"), next);
    QCOMPARE(mEngine->pendingEndCount(), 0);
    const QStringList writes = rowWritesFrom(before);
    QCOMPARE(writes, sent ? QStringList{"PROC_DEL_SESSION(21,0,2,'registration removed')"} : QStringList{});
    int dropLines = 0;
    for (int i = 0; i < mLog.size(); ++i) {
        if (mLog.at(i).startsWith("Session ends kept for database [")) {
            ++dropLines;
            QCOMPARE(mLogLevels.at(i), 0);
            QVERIFY2(mLog.at(i).contains(first) && mLog.at(i).contains(next) && mLog.at(i).contains("[count=1]"),
                     qPrintable(mLog.at(i)));
        }
    }
    QCOMPARE(dropLines, sent ? 0 : 1);

    // The database connected now takes the ends of its own rows.
    phone.send(phone.registerRequest("bob", "db-2", 1, "d3", port), port);
    QVERIFY(QTest::qWaitFor([&] { return mDb->indexOf("PROC_NEW_REGISTER_SESSION", before) >= 0; }, 3000));
    const Rows admitted2{{"SESS_ID", "AUTH_STATUS", "EXPIRE_REAL"}, {{21, 2, 300}}};
    mDb->complete(mDb->indexOf("PROC_NEW_REGISTER_SESSION", before), &admitted2);
    QVERIFY(phone.waitFor(5));
    QCOMPARE(phone.codes().mid(3), (QList<int>{100, 200}));
    mEngine->onDBstatusChanged(dsNotConnected, QString());
    phone.send(phone.registerRequest("bob", "db-2", 2, "d4", port, 0), port);
    QVERIFY(phone.waitFor(6));
    QCOMPARE(mEngine->pendingEndCount(), 1);
    const int later = mDb->queued.size();
    mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"), next);
    QCOMPARE(rowWritesFrom(later), QStringList{"PROC_DEL_SESSION(21,0,2,'registration removed')"});
}

void TstEngine::statusWriteBacks_data()
{
    // What the session's statuses cost after the new-session answer: the
    // status that answer carries is in the row already, and an admitted
    // call's two statuses go in one call. `password` empty: no second request.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<Rows>("answer");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QStringList>("statements");
    const QStringList challenge{"SESS_ID", "AUTH_STATUS", "PASSMODE", "PASSWD"};
    QTest::newRow("REGISTER challenged, then admitted")
        << QByteArray("REGISTER") << Rows{challenge, {{5, 1, 1, "pw"}}} << QByteArray("pw") << QList<int>{100, 401, 200}
        << QStringList{"PROC_SET_SESSION_STATUS(5,2,null,null)"};
    QTest::newRow("REGISTER challenged, wrong password")
        << QByteArray("REGISTER") << Rows{challenge, {{5, 1, 1, "pw"}}} << QByteArray("bad")
        << QList<int>{100, 401, 403}
        << QStringList{"PROC_SET_SESSION_STATUS(5,4,null,null)",
                       "PROC_DEL_SESSION(5,3,2,'authentication failed')"};
    QTest::newRow("REGISTER admitted at once")
        << QByteArray("REGISTER") << Rows{{"SESS_ID", "AUTH_STATUS", "EXPIRE_REAL"}, {{6, 2, 120}}} << QByteArray()
        << QList<int>{100, 200} << QStringList{};
    QTest::newRow("REGISTER removed by the procedure")
        << QByteArray("REGISTER") << Rows{{"SESS_ID", "AUTH_STATUS"}, {{8, 8}}} << QByteArray()
        << QList<int>{100, 200} << QStringList{"PROC_DEL_SESSION(8,"};
    QTest::newRow("INVITE challenged, then admitted")
        << QByteArray("INVITE") << Rows{challenge, {{7, 1, 1, "pw"}}} << QByteArray("pw")
        << QList<int>{100, 401, 100}
        << QStringList{"PROC_SET_SESSION_STATUS(7,2,1,null)", "BUILD_SESSION_ROUTE(7)"};
    QTest::newRow("INVITE admitted at once")
        << QByteArray("INVITE") << Rows{{"SESS_ID", "AUTH_STATUS"}, {{12, 2}}} << QByteArray() << QList<int>{100}
        << QStringList{"PROC_SET_SESSION_STATUS(12,null,1,null)", "BUILD_SESSION_ROUTE(12)"};
    QTest::newRow("INVITE over the call limit")
        << QByteArray("INVITE") << Rows{{"SESS_ID", "AUTH_STATUS"}, {{42, 7}}} << QByteArray()
        << QList<int>{100, 403} << QStringList{"PROC_DEL_SESSION(42,"};
    // Admitted, but the request cannot become a call: the admission is
    // written before the row ends.
    QTest::newRow("INVITE admitted, then refused by the endpoint")
        << QByteArray("INVITE") << Rows{challenge, {{9, 1, 1, "pw"}}} << QByteArray("pw")
        << QList<int>{100, 401, 400}
        << QStringList{"PROC_SET_SESSION_STATUS(9,2,null,null)", "PROC_DEL_SESSION(9,"};
}

void TstEngine::statusWriteBacks()
{
    QFETCH(QByteArray, method);
    QFETCH(Rows, answer);
    QFETCH(QByteArray, password);
    QFETCH(QList<int>, codes);
    QFETCH(QStringList, statements);
    const quint16 port = startOnFreePort();
    SipPhone phone;
    phone.send(phone.request(method, "alice", "wb1", 1, "w1", port, method == "REGISTER" ? 300 : -1), port);
    QVERIFY(phone.waitFor(1));
    QCOMPARE(mDb->queued.size(), 1);
    mDb->complete(0, &answer);
    QVERIFY(phone.waitFor(password.isEmpty() ? codes.size() : 2));
    if (!password.isEmpty()) {
        if (method == "INVITE")
            phone.send(phone.request("ACK", "alice", "wb1", 1, "w1", port), port);
        const SipMessagePtr challenge = phone.at(1);
        QByteArray extra = SipPhone::authorization(challenge.get(), "alice", password, method, SipPhone::serverUri(port));
        QVERIFY(!extra.isEmpty());
        // A call that the endpoint cannot take: an extension it does not know.
        if (QByteArray(QTest::currentDataTag()).contains("refused by the endpoint"))
            extra += "Require: x-unknown\r\n";
        phone.send(phone.request(method, "alice", "wb1", 2, "w2", port, method == "REGISTER" ? 300 : -1, extra), port);
        QVERIFY(phone.waitFor(codes.size()));
    }
    phone.settle(300);
    QCOMPARE(phone.codes().mid(0, codes.size()), codes);
    const QStringList made = queuedFrom(1);
    QCOMPARE(made.size(), statements.size());
    for (int i = 0; i < statements.size(); ++i)
        QVERIFY2(made.at(i).startsWith(statements.at(i)), qPrintable(made.join(QLatin1String(" / "))));
}

void TstEngine::heldAdmission_data()
{
    // An admitted call's authorisation status waits for what follows it:
    // nothing (sent at the end of the turn), its own function status (one
    // call), or another statement (sent first, so the order stays).
    QTest::addColumn<QString>("next");
    QTest::addColumn<QStringList>("statements");
    QTest::newRow("nothing follows") << QString() << QStringList{"PROC_SET_SESSION_STATUS(31,2,null,null)"};
    QTest::newRow("its function status")
        << QString("function")
        << QStringList{"PROC_SET_SESSION_STATUS(31,2,1,null)", "BUILD_SESSION_ROUTE(31)"};
    QTest::newRow("another session ends")
        << QString("other end")
        << QStringList{"PROC_SET_SESSION_STATUS(31,2,null,null)", "PROC_DEL_SESSION(32,0,2,'gone')"};
    QTest::newRow("another session's status")
        << QString("other status")
        << QStringList{"PROC_SET_SESSION_STATUS(31,2,null,null)", "PROC_SET_SESSION_STATUS(32,4,null,null)"};
}

void TstEngine::heldAdmission()
{
    QFETCH(QString, next);
    QFETCH(QStringList, statements);
    startOnFreePort();
    const int before = mDb->queued.size();
    // Sessions without an endpoint: their status changes report nothing
    // by themselves, the test reports them.
    CPJSIP_INV_Session call(nullptr, nullptr, true, nullptr);
    call.set_db_id(31);
    call.set_AStatus(pjASuserDefined);
    CPJSIP_REG_Session other(nullptr, nullptr, true);
    other.set_db_id(32);
    other.set_rel_all(0, 2, QStringLiteral("gone"));
    QVERIFY(mEngine->OnStatusSession(&call, true, false, false));
    QCOMPARE(mDb->queued.size(), before);
    if (next == "function") {
        call.set_FStatus(pjFSrouteDefining);
        QVERIFY(mEngine->OnStatusSession(&call, false, true, false));
    } else if (next == "other end") {
        QVERIFY(mEngine->OnDeleteSession(&other));
    } else if (next == "other status") {
        other.set_AStatus(pjASuserAuthFail);
        QVERIFY(mEngine->OnStatusSession(&other, true, false, false));
    }
    QTRY_COMPARE(queuedFrom(before).size(), statements.size());
    QTest::qWait(50);
    QCOMPARE(queuedFrom(before), statements);
}

// Who "alice" (account 10, plain password "pw") is before her challenge,
// as the first request's procedure answers it.
static const Rows kChallenge{{"SESS_ID", "AUTH_STATUS", "PASSMODE", "PASSWD", "ACC_ID"},
                             {{QVariant(), 1, 1, "pw", 10}}};

void TstEngine::callsPerRequest()
{
    // The statements a digest account's requests cost, with the answers the
    // procedures give: the first request is only looked up; the
    // authenticated one is admitted in one call that leaves the row
    // authorised (a call's asking for its route); a refresh is one call. Only
    // the first request's statement may be refused by an overloaded
    // database.
    const quint16 port = startOnFreePort();
    SipPhone phone;
    const QByteArray uri = SipPhone::serverUri(port);
    phone.send(phone.registerRequest("alice", "cr1", 1, "c1", port, 300), port);
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 1; }, 3000));
    mDb->complete(0, &kChallenge);
    QVERIFY(phone.waitFor(2));
    phone.send(phone.registerRequest("alice", "cr1", 2, "c2", port, 300,
                                     SipPhone::authorization(phone.at(1).get(), "alice", "pw", "REGISTER", uri)),
               port);
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 2; }, 3000));
    const Rows registered{{"SESS_ID", "AUTH_STATUS", "FUNC_STATUS", "EXPIRE_REAL", "ACC_ID", "REPLACED_ID"},
                          {{21, 2, 2, 300, 10, QVariant()}}};
    mDb->complete(1, &registered);
    QVERIFY(phone.waitFor(3));
    QCOMPARE(phone.codes(), (QList<int>{100, 401, 200}));
    phone.send(phone.registerRequest("alice", "cr1", 3, "c3", port, 300), port);
    QVERIFY(phone.waitFor(4));
    QCOMPARE(phone.codes().at(3), 200);
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 3; }, 3000));
    const Rows renewed{{"AUTH_STATUS", "EXPIRE_REAL"}, {{2, 300}}};
    mDb->complete(2, &renewed);

    // A call: the credentials' INVITE gets its 100 before its admission.
    SipPhone caller;
    caller.send(caller.request("INVITE", "alice", "cr2", 1, "i1", port), port);
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 4; }, 3000));
    mDb->complete(3, &kChallenge);
    QVERIFY(caller.waitFor(2));
    caller.send(caller.request("ACK", "alice", "cr2", 1, "i1", port), port);
    caller.send(caller.request("INVITE", "alice", "cr2", 2, "i2", port, -1,
                               SipPhone::authorization(caller.at(1).get(), "alice", "pw", "INVITE", uri)),
                port);
    QVERIFY(caller.waitFor(3));
    QCOMPARE(caller.codes(), (QList<int>{100, 401, 100}));
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 5; }, 3000));
    const Rows admitted{{"SESS_ID", "AUTH_STATUS", "FUNC_STATUS", "ACC_ID"}, {{22, 2, 1, 10}}};
    mDb->complete(4, &admitted);
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 6; }, 3000));
    const Rows plan{{"ATTR_TO", "STEP_METHOD"}, {{QStringLiteral("sip:alice@127.0.0.1:%1").arg(phone.port()), 0}}};
    mDb->complete(5, &plan);
    QVERIFY(caller.waitFor(4));
    QCOMPARE(caller.codes().at(3), 302);
    caller.send(caller.request("ACK", "alice", "cr2", 2, "i2", port), port);
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 7; }, 3000));
    phone.settle(200);

    const QString p = QString::number(phone.port());
    const QString c = QString::number(caller.port());
    const QStringList expected{
        "PROC_NEW_REGISTER_SESSION(1,'cr1',3,'alice','127.0.0.1'," + p + ",300)",
        "PROC_AUTH_REGISTER_SESSION(1,'cr1',3,'alice','127.0.0.1'," + p + ",300)",
        "PROC_RENEW_REGISTER_SESSION(21,300)",
        "PROC_NEW_INVITE_SESSION(1,'cr2',3,'alice','127.0.0.1'," + c + ",'<sip:alice@127.0.0.1>','<sip:alice@127.0.0.1>')",
        "PROC_AUTH_INVITE_SESSION(1,'cr2',3,'alice','127.0.0.1'," + c + ",'<sip:alice@127.0.0.1>','<sip:alice@127.0.0.1>')",
        "BUILD_SESSION_ROUTE(22)",
        "PROC_DEL_SESSION(22,127,0,'Call completed')"};
    QCOMPARE(queuedFrom(0), expected);
    QList<bool> refusable;
    for (const ScriptedDb::Call& call : qAsConst(mDb->queued))
        refusable << call.refusable;
    QCOMPARE(refusable, (QList<bool>{true, false, false, true, false, false, false}));
}

void TstEngine::replacedBindingsLeave()
{
    // A phone registers again under a new Call-ID: the database ends the
    // binding it replaces, and the endpoint drops that session without
    // ending its row again. Its unregister leaves nothing behind.
    const quint16 port = startOnFreePort();
    SipPhone phone;
    const QByteArray uri = SipPhone::serverUri(port);
    const auto registerAs = [&](const QByteArray& cid, const Rows& admission) {
        const int before = mDb->queued.size();
        const int answers = phone.count();
        phone.send(phone.registerRequest("alice", cid, 1, cid + "a", port, 300), port);
        if (!QTest::qWaitFor([&] { return mDb->queued.size() == before + 1; }, 3000))
            return false;
        mDb->complete(before, &kChallenge);
        if (!phone.waitFor(answers + 2))
            return false;
        phone.send(phone.registerRequest("alice", cid, 2, cid + "b", port, 300,
                                         SipPhone::authorization(phone.at(answers + 1).get(), "alice", "pw",
                                                                 "REGISTER", uri)),
                   port);
        if (!QTest::qWaitFor([&] { return mDb->queued.size() == before + 2; }, 3000))
            return false;
        mDb->complete(before + 1, &admission);
        return phone.waitFor(answers + 3) && phone.codes().last() == 200;
    };
    const QStringList columns{"SESS_ID", "AUTH_STATUS", "FUNC_STATUS", "EXPIRE_REAL", "ACC_ID", "REPLACED_ID"};
    QVERIFY(registerAs("rp1", Rows{columns, {{31, 2, 2, 300, 10, QVariant()}}}));
    QVERIFY(registerAs("rp2", Rows{columns, {{32, 2, 2, 300, 10, 31}}}));
    QCOMPARE(mEngine->endpoint()->regSessionCount(), 1);
    QCOMPARE(mEngine->endpoint()->regSessions().constBegin().value()->get_cid(), QStringLiteral("rp2"));
    QCOMPARE(lines("replaced by a new registration of its contact"), 1);
    phone.settle(100);
    QCOMPARE(rowWritesFrom(0), QStringList{});

    phone.clear();
    phone.send(phone.registerRequest("alice", "rp2", 3, "rp2c", port, 0), port);
    QVERIFY(phone.waitFor(1));
    QCOMPARE(phone.codes(), QList<int>{200});
    // Nothing is left to list.
    QCOMPARE(osip_list_size(&phone.at(0)->contacts), 0);
    QTRY_COMPARE(mEngine->endpoint()->regSessionCount(), 0);
    QCOMPARE(rowWritesFrom(0), QStringList{"PROC_DEL_SESSION(32,0,2,'registration removed')"});
}

void TstEngine::authenticatedCallWaits_data()
{
    // A call whose credentials' INVITE waits for its admission: cancelled
    // meanwhile, or never admitted within the wait of a call, or admitted
    // and then refused by the endpoint. The admission makes the row asking
    // for its route; the call never asks, and its row ends holding the
    // function status the call ended in, whether the answer came while the
    // call was there or after it had gone. `lost`: the connection drops with
    // both of the row's writes on their way, then the database comes back.
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("lost");
    QTest::addColumn<QStringList>("rowWrites");
    QTest::newRow("cancelled") << "cancel" << false
                               << QStringList{"PROC_SET_SESSION_STATUS(41,null,0,null)",
                                              "PROC_DEL_SESSION(41,16,0,'Call completed')"};
    QTest::newRow("not admitted in time") << "wait" << false
                                          << QStringList{"PROC_SET_SESSION_STATUS(41,null,0,null)",
                                                         "PROC_DEL_SESSION(41,127,0,'Call completed')"};
    QTest::newRow("admitted, refused by the endpoint")
        << "refused" << false
        << QStringList{"PROC_SET_SESSION_STATUS(41,null,0,null)", "PROC_DEL_SESSION(41,0,2,'session completed')"};
    QTest::newRow("cancelled, both writes lost with the connection")
        << "cancel" << true
        << QStringList{"PROC_SET_SESSION_STATUS(41,null,0,null)", "PROC_DEL_SESSION(41,16,0,'Call completed')"};
}

void TstEngine::authenticatedCallWaits()
{
    QFETCH(QString, end);
    QFETCH(bool, lost);
    QFETCH(QStringList, rowWrites);
    const quint16 port = startOnFreePort();
    mEngine->endpoint()->setRouteWaitMs(800);
    SipPhone caller;
    caller.send(caller.request("INVITE", "alice", "aw1", 1, "a1", port), port);
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 1; }, 3000));
    mDb->complete(0, &kChallenge);
    QVERIFY(caller.waitFor(2));
    caller.send(caller.request("ACK", "alice", "aw1", 1, "a1", port), port);
    QByteArray extra =
        SipPhone::authorization(caller.at(1).get(), "alice", "pw", "INVITE", SipPhone::serverUri(port));
    // A call that the endpoint cannot take: an extension it does not know.
    if (end == "refused")
        extra += "Require: x-unknown\r\n";
    caller.send(caller.request("INVITE", "alice", "aw1", 2, "a2", port, -1, extra), port);
    QVERIFY(caller.waitFor(3));
    QCOMPARE(caller.codes(), (QList<int>{100, 401, 100}));
    QVERIFY(QTest::qWaitFor([&] { return mDb->queued.size() == 2; }, 3000));
    const Rows admitted{{"SESS_ID", "AUTH_STATUS", "FUNC_STATUS", "ACC_ID"}, {{41, 2, 1, 10}}};
    if (end == "cancel") {
        caller.send(caller.request("CANCEL", "alice", "aw1", 2, "a2", port), port);
        QVERIFY(caller.waitFor(5));
        QCOMPARE(caller.codes().mid(3), (QList<int>{200, 487}));
    } else if (end == "wait") {
        caller.settle(300);
        QCOMPARE(caller.count(), 3);
        QVERIFY(caller.waitFor(4));
        QVERIFY2(caller.answers().at(3).startsWith("SIP/2.0 500 "), caller.answers().at(3).constData());
    } else {
        mDb->complete(1, &admitted);
        QVERIFY(caller.waitFor(4));
        QVERIFY2(caller.answers().at(3).startsWith("SIP/2.0 400 "), caller.answers().at(3).constData());
    }
    caller.send(caller.request("ACK", "alice", "aw1", 2, "a2", port), port);
    QTRY_COMPARE(mEngine->endpoint()->regSessionCount(), 0);
    QTRY_COMPARE(mEngine->endpoint()->routeWaitCount(), 0);
    // The admission comes later: the row it made is ended as the call ended.
    if (end != "refused")
        mDb->complete(1, &admitted);
    caller.settle(200);
    QCOMPARE(mDb->indexOf("BUILD_SESSION_ROUTE"), -1);
    if (lost) {
        // Both fail before the engine hears that the connection dropped;
        // they go again, in their order, once the database is back.
        const int status = mDb->indexOf("PROC_SET_SESSION_STATUS", 2);
        const int del = mDb->indexOf("PROC_DEL_SESSION", 2);
        QVERIFY(status >= 2 && del > status);
        mDb->complete(status, nullptr);
        mDb->complete(del, nullptr);
        mEngine->onDBstatusChanged(dsNotConnected, QString());
        mEngine->onDBstatusChanged(dsNormal, QStringLiteral("SEG"));
        QCOMPARE(mEngine->pendingEndCount(), 0);
    }
    QCOMPARE(rowWritesFrom(2), lost ? rowWrites + rowWrites : rowWrites);
    QCOMPARE(caller.count(), end == "cancel" ? 5 : 4);
}

void TstEngine::logLevelDropsLines_data()
{
    // The program drops lines above the low three bits of its level; the
    // engine and the endpoint do not even emit them.
    QTest::addColumn<int>("configured");
    QTest::addColumn<bool>("sessionLines");
    QTest::newRow("0: start lines only") << 0 << false;
    QTest::newRow("2") << 2 << false;
    QTest::newRow("3: session lines") << 3 << true;
    QTest::newRow("8: to the file too, level 0") << 8 << false;
    QTest::newRow("11: to the file too, level 3") << 11 << true;
}

void TstEngine::logLevelDropsLines()
{
    QFETCH(int, configured);
    QFETCH(bool, sessionLines);
    mEngine->setLogLevel(configured);
    const quint16 port = startOnFreePort();
    SipPhone phone;
    phone.send(phone.registerRequest("alice", "lv1", 1, "v1", port, 300), port);
    QVERIFY(phone.waitFor(1));
    QCOMPARE(mDb->queued.size(), 1);
    const Rows challenge{{"SESS_ID", "AUTH_STATUS", "PASSMODE", "PASSWD"}, {{5, 1, 1, "pw"}}};
    mDb->complete(0, &challenge);
    QVERIFY(phone.waitFor(2));
    // The requests are handled the same whatever is logged.
    QCOMPARE(phone.codes(), (QList<int>{100, 401}));
    // The challenge's status is the row's already: nothing more is written.
    QCOMPARE(mDb->queued.size(), 1);

    for (int level : qAsConst(mLogLevels))
        QVERIFY2((level & 7) <= (configured & 7), qPrintable(QString::number(level)));
    QCOMPARE(lines("signalling endpont - STARTED with 0 log level"), 1);
    const int expected = sessionLines ? 1 : 0;
    QCOMPARE(lines("New Register Call [tr=main[3], user=alice, host=127.0.0.1:"), expected);
    QCOMPARE(lines("Call DB: 0 -> [select * from PROC_NEW_REGISTER_SESSION(1,'lv1',3,'alice','127.0.0.1',"), expected);
    QCOMPARE(lines("Async SQL[0] call COMPLETED:"), expected);
    QCOMPARE(lines("Result---[0]-> 5|1|1|*****"), expected);
    QCOMPARE(lines("[SIP EP]: AUTH_SSN[lv1] send init challenge response"), expected);
    QCOMPARE(lines("[SIP EP]: AUTH_SSN[5|alice|127.0.0.1:") > 0, sessionLines);
}

QTEST_GUILESS_MAIN(TstEngine)
#include "tst_engine.moc"
