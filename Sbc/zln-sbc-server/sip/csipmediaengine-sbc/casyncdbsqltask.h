#ifndef CASYNCDBSQLTASK_H
#define CASYNCDBSQLTASK_H

#include <QObject>
#include <QVariant>
#include <QVector>

class CPJSIP_AUTH_Session;

enum EAsyncDBSqlTaskType {
    attNone = 0,
    attNewSession = 1,   // admission of a REGISTER or INVITE (its first or authenticated request)
    attReNewSession = 2, // registration refresh
    attStateChange = 3,  // status write-back
    attDelSession = 4,   // session removed
    attSessionRoute = 5, // route of a call
};

// The owner of one queued statement of the session control engine: the
// database thread hands it back with the statement's answer. It refers to
// the session that waits for the answer (none for write-backs and removals);
// the engine detaches it when that session goes, keeping how the session
// ended, so that a row the answer reports can still be ended as the
// session's own row would have been. A removal or a status write keeps its
// values, so that it can be sent again when it failed.
class CAsyncDBSqlTask : public QObject
{
    Q_OBJECT
public:
    CAsyncDBSqlTask(quint64 number, CPJSIP_AUTH_Session* ssn, EAsyncDBSqlTaskType type, QObject* parent)
        : QObject(parent), m_ssn_number(number), m_a_ssn(ssn), m_t_type(type)
    {
    }

    quint64 get_ssn_number() const { return m_ssn_number; }
    CPJSIP_AUTH_Session* get_a_ssn() const { return m_a_ssn; }
    EAsyncDBSqlTaskType get_task_type() const { return m_t_type; }
    // The session is gone: the answer is only logged, and a row it reports
    // is ended with the session's release status, type and description,
    // holding the function status a call ended in (`endFStatus`; -1 for a
    // session that is no call, whose row keeps the one it was made with).
    void detach(const QVector<QVariant>& endCause, int endFStatus)
    {
        m_a_ssn = nullptr;
        m_end_cause = endCause;
        m_end_fstatus = endFStatus;
    }
    bool is_detached() const { return m_a_ssn == nullptr && !m_end_cause.isEmpty(); }
    const QVector<QVariant>& end_cause() const { return m_end_cause; }
    int end_fstatus() const { return m_end_fstatus; }

    // The values of a removal or a status write and how often it has been sent.
    void set_values(const QVector<QVariant>& values, int attempts)
    {
        m_values = values;
        m_attempts = attempts;
    }
    const QVector<QVariant>& values() const { return m_values; }
    int attempts() const { return m_attempts; }
    // The order in which the engine made its row writes: a write made
    // later carries a higher number, whenever each was sent.
    void set_made(quint64 made) { m_made = made; }
    quint64 made() const { return m_made; }
    // The database the statement was sent for.
    void set_database(const QString& database) { m_database = database; }
    const QString& database() const { return m_database; }

private:
    quint64 m_ssn_number;
    CPJSIP_AUTH_Session* m_a_ssn;
    EAsyncDBSqlTaskType m_t_type;
    QVector<QVariant> m_end_cause;
    int m_end_fstatus = -1;
    QVector<QVariant> m_values;
    int m_attempts = 0;
    quint64 m_made = 0;
    QString m_database;
};

#endif // CASYNCDBSQLTASK_H
