#ifndef CSQLTASKDATA_H
#define CSQLTASKDATA_H

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>

#include "Sbc/utils/db/registrar-database/sdbdataanswer.h"

// One queued SQL statement: its text with '?' placeholders, the values bound
// to them in order, and the object that asked (handed back with the result,
// not owned). It knows when it was queued (a monotonic clock in ms) and
// whether it may be refused instead of run when it waited too long. Once run
// it also carries its result until it is delivered; the answer belongs to
// the task.
class CSQLTaskData
{
public:
    CSQLTaskData(QObject* owner, const QString& query, const QVector<QVariant>& params = {},
                 bool refusable = false, qint64 queuedAtMs = 0)
        : mOwner(owner), mSQLQuery(query), mParams(params), mQueuedAtMs(queuedAtMs), mRefusable(refusable)
    {
    }
    ~CSQLTaskData() { delete mAnswer; }

    CSQLTaskData(const CSQLTaskData&) = delete;
    CSQLTaskData& operator=(const CSQLTaskData&) = delete;

    QObject* getOwner() const { return mOwner; }
    const QString& getSQL() const { return mSQLQuery; }
    const QVector<QVariant>& getParams() const { return mParams; }
    qint64 queuedAtMs() const { return mQueuedAtMs; }
    bool isRefusable() const { return mRefusable; }
    // Not run: it waited longer than its asker can wait.
    void setRefused() { mRefused = true; }
    bool refused() const { return mRefused; }

    // The statement's outcome; the task takes the answer over.
    void setResult(bool res, PSDBDataAnswer answer)
    {
        delete mAnswer;
        mResult = res;
        mAnswer = answer;
    }
    bool result() const { return mResult; }
    PSDBDataAnswer answer() const { return mAnswer; }

private:
    QObject* mOwner;
    QString mSQLQuery;
    QVector<QVariant> mParams;
    qint64 mQueuedAtMs;
    bool mRefusable;
    bool mRefused = false;
    bool mResult = false;
    PSDBDataAnswer mAnswer = nullptr;
};

#endif // CSQLTASKDATA_H
