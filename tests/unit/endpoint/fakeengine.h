#pragma once
// A scripted stand-in for the session control engine: it answers the
// endpoint's reports like the real engine does (synchronously for the
// queueing, on the next event-loop turn for the database verdict), with the
// verdict chosen by the session's user name.
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

struct FakeVerdict {
    EPJAuthStatus status = pjASuserUnknown;
    EPJAuthMode mode = pjAMnone;
    QString password;
    QString realm;
    int expire = -1;       // granted expiry; -1 keeps the requested one
    bool refuse = false;   // the engine cannot queue the request
    bool dbFailure = false; // the statement failed: no verdict on the account
    int account = -1;       // the account's id (none for an unknown one)
    // The verdict once the account is authenticated (its limits, its row).
    EPJAuthStatus admitted = pjASuserDefined;
};

class FakeEngine : public QObject
{
    Q_OBJECT
public:
    explicit FakeEngine(QObject* parent = nullptr) : QObject(parent)
    {
        const QString realm = QStringLiteral("sbc.test");
        verdicts.insert(QStringLiteral("alice"), {pjASwaitAuthUser, pjAMplantPSWD, QStringLiteral("secret"), realm, 120, false});
        verdicts.insert(QStringLiteral("bob"), {pjASwaitAuthUser, pjAMdigestPSWD, QStringLiteral("b0bpass"), realm, 90, false});
        verdicts.insert(QStringLiteral("carol"), {pjASuserDefined, pjAMstatic, QString(), realm, 60, false});
        verdicts.insert(QStringLiteral("shortreg"), {pjASuserDefined, pjAMstatic, QString(), realm, 1, false});
        // The database names the realm of accounts without one of their own.
        verdicts.insert(QStringLiteral("unknown"), {pjASuserUnknown, pjAMnone, QString(), realm, -1, false});
        verdicts.insert(QStringLiteral("dbfail"), {pjASuserAuthFail, pjAMnone, QString(), QString(), -1, false, true});
        verdicts.insert(QStringLiteral("spammer"), {pjASuserSpamTimeout, pjAMnone, QString(), QString(), -1, false});
        verdicts.insert(QStringLiteral("blocked"), {pjASuserBlocked, pjAMnone, QString(), QString(), -1, false});
        verdicts.insert(QStringLiteral("limited"), {pjASuserCallLimited, pjAMnone, QString(), QString(), -1, false});
        verdicts.insert(QStringLiteral("removed"), {pjASuserRemoved, pjAMnone, QString(), QString(), -1, false});
        verdicts.insert(QStringLiteral("refused"), {pjASnone, pjAMnone, QString(), QString(), -1, true});
        // Over its limit, which is told after authentication.
        verdicts.insert(QStringLiteral("full"), {pjASwaitAuthUser, pjAMplantPSWD, QStringLiteral("secret"), realm, 120,
                                                 false, false, -1, pjASuserCallLimited});
        const QStringList known{QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol"),
                                QStringLiteral("shortreg"), QStringLiteral("full")};
        for (int i = 0; i < known.size(); ++i)
            verdicts[known.at(i)].account = i + 1;
    }

    void attach(CPJSIP_EP_Wrapper* ep)
    {
        connect(ep, &CPJSIP_EP_Wrapper::OnRegisterSessionStatus, this, &FakeEngine::OnRegisterSessionStatus);
        connect(ep, &CPJSIP_EP_Wrapper::OnDeleteSession2DB, this, &FakeEngine::OnDeleteSession);
        connect(ep, &CPJSIP_EP_Wrapper::OnStatusSession2DB, this, &FakeEngine::OnStatusSession);
        connect(ep, &CPJSIP_EP_Wrapper::doLogMSG, this, [this](int, const QString& line) { log.append(line); });
    }

    QHash<QString, FakeVerdict> verdicts;
    QSet<CPJSIP_REG_Session*> pending;   // waiting for their verdict
    int newRequests = 0;
    int admissions = 0;                  // authenticated sessions admitted
    QList<int> admissionExpires;
    int renewals = 0;
    int deletions = 0;
    int statusReports = 0;
    QList<int> renewExpires;
    QStringList deleted;                 // "user|status|type|desc" of removed sessions
    QStringList log;
    QList<int> statusAfterAnswer;        // read back right after each verdict

public slots:
    bool OnRegisterSessionStatus(CPJSIP_REG_Session* ssn)
    {
        const FakeVerdict v = verdicts.value(ssn->userName());
        if (v.refuse)
            return false;
        if (ssn->authenticated() && !ssn->is_db_init()) {
            ++admissions;
            admissionExpires.append(ssn->get_expire());
            ssn->set_AStatus(pjASwaitDefineUser);
            pending.insert(ssn);
            QTimer::singleShot(0, this, [this, ssn, v]() { admit(ssn, v); });
            return true;
        }
        if (ssn->is_db_init() || ssn->get_AStatus() != pjASnone) {
            ++renewals;
            renewExpires.append(ssn->get_expire());
            return true;
        }
        ++newRequests;
        ssn->set_AStatus(pjASwaitDefineUser);
        pending.insert(ssn);
        QTimer::singleShot(0, this, [this, ssn, v]() { answer(ssn, v); });
        return true;
    }
    bool OnDeleteSession(CPJSIP_REG_Session* ssn)
    {
        pending.remove(ssn);
        ++deletions;
        deleted.append(QStringLiteral("%1|%2|%3|%4")
                           .arg(ssn->userName())
                           .arg(ssn->get_rel_status())
                           .arg(ssn->get_rel_type())
                           .arg(ssn->get_rel_desc()));
        return true;
    }
    bool OnStatusSession(CPJSIP_AUTH_Session*, bool, bool, bool)
    {
        ++statusReports;
        return true;
    }

private:
    void answer(CPJSIP_REG_Session* ssn, const FakeVerdict& v)
    {
        if (!pending.remove(ssn) || ssn->get_AStatus() != pjASwaitDefineUser)
            return;
        ssn->set_account_id(v.account);
        // An account that needs a digest gets its row once authenticated.
        if (v.status == pjASuserDefined)
            ssn->set_db_id(++m_ids);
        if ((v.status == pjASwaitAuthUser || v.status == pjASuserDefined) && v.expire >= 0)
            ssn->set_Expire(v.expire);
        if (v.status == pjASwaitAuthUser) {
            ssn->set_AMode(v.mode);
            ssn->set_Passwd(v.password);
        }
        if (v.status == pjASwaitAuthUser || v.status == pjASuserUnknown)
            ssn->set_Realm(v.realm);
        if (v.dbFailure)
            ssn->set_db_failure();
        ssn->set_AStatus(v.status);
        // The endpoint may have removed the session meanwhile; it must still be
        // there for the caller (ASan tells otherwise).
        statusAfterAnswer.append(ssn->get_AStatus());
    }

    void admit(CPJSIP_REG_Session* ssn, const FakeVerdict& v)
    {
        if (!pending.remove(ssn) || ssn->get_AStatus() != pjASwaitDefineUser)
            return;
        ssn->set_db_id(++m_ids);
        if (v.expire >= 0)
            ssn->set_Expire(v.expire);
        ssn->set_AStatus(v.admitted);
    }

    int m_ids = 0;
};
