#ifndef QREGISTRARDBPRODUCER_H
#define QREGISTRARDBPRODUCER_H

#include <QString>

#include "Sbc/utils/db/registrar-database/cregistrardbproducerbase.h"

class CRegistrarDatabase;

// The signalling server's database thread. Its body creates the connection
// object, which learns the database's parameters from the database
// controller over SBCP1 (on 127.0.0.1 at the given port), and runs the
// thread's event loop for it and for the statements. Status changes are
// handled on the database thread and reach the session control engine
// (queued) with the segment name of the connection.
class QRegistrarDBProducer : public CRegistrarDBProducerBase
{
    Q_OBJECT
public:
    QRegistrarDBProducer(quint16 port, int logLevel, QObject* parent = nullptr);
    ~QRegistrarDBProducer() override;

signals:
    // `database`: which database is open (CRegistrarDatabase::databaseIdentity),
    // empty while none is.
    void statusChangedSignal(EDatabaseStatus status, const QString& segmentName, const QString& database);

public slots:
    void doStatusChanged();

protected:
    void run() override;

private slots:
    // Lets the connection object replace its connection (database thread,
    // between two statements).
    void doReleaseConnection();

private:
    CRegistrarDatabase* database() const;

    quint16 m_SBCP2Port; // the database controller's SBCP1 port
};

#endif // QREGISTRARDBPRODUCER_H
