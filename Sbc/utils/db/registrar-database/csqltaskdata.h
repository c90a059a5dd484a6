#ifndef CSQLTASKDATA_H
#define CSQLTASKDATA_H

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>

#include "Sbc/utils/db/registrar-database/sdbdataanswer.h"

// One queued SQL statement: its text with '?' placeholders, the values bound
// to them in order, and the object that asked (handed back with the result,
// not owned). Once run it also carries its result until it is delivered; the
// answer belongs to the task.
class CSQLTaskData
{
public:
    CSQLTaskData(QObject* owner, const QString& query, const QVector<QVariant>& params = {})
        : mOwner(owner), mSQLQuery(query), mParams(params)
    {
    }
    ~CSQLTaskData() { delete mAnswer; }

    CSQLTaskData(const CSQLTaskData&) = delete;
    CSQLTaskData& operator=(const CSQLTaskData&) = delete;

    QObject* getOwner() const { return mOwner; }
    const QString& getSQL() const { return mSQLQuery; }
    const QVector<QVariant>& getParams() const { return mParams; }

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
    bool mResult = false;
    PSDBDataAnswer mAnswer = nullptr;
};

#endif // CSQLTASKDATA_H
