#include "Sbc/zln-sbc-server/database/qregistrardbproducer.h"

#include "Sbc/zln-sbc-server/database/cregistrardatabase.h"

QRegistrarDBProducer::QRegistrarDBProducer(quint16 port, int logLevel, QObject* parent)
    : CRegistrarDBProducerBase(logLevel, parent), m_SBCP2Port(port)
{
}

QRegistrarDBProducer::~QRegistrarDBProducer() = default;

CRegistrarDatabase* QRegistrarDBProducer::database() const
{
    return static_cast<CRegistrarDatabase*>(connectionObject());
}

void QRegistrarDBProducer::run()
{
    CRegistrarDatabase* rdb = new CRegistrarDatabase(m_SBCP2Port);
    setConnectionObject(rdb);
    doLogSignal(1, QStringLiteral("DB to start -> [SBCP2Port=%1]").arg(m_SBCP2Port));
    connect(rdb, &CRegistrarDatabase::logSignal, this, &QRegistrarDBProducer::doLogSignal);
    // The status is handled here, on the database thread, where the patch
    // check runs on the connection between two statements.
    connect(rdb, &CRegistrarDatabase::statusChanged, this, &QRegistrarDBProducer::doStatusChanged,
            Qt::DirectConnection);
    connect(rdb, &CRegistrarDatabase::releaseRequested, this, &QRegistrarDBProducer::doReleaseConnection,
            Qt::DirectConnection);
    doStatusChanged();
    if (!rdb->open())
        doLogSignal(1, QStringLiteral("DB open error -> [%1]").arg(rdb->lastError().text()));

    execServingStatements();

    rdb->close();
    doStatusChanged();
    disconnect(rdb, &CRegistrarDatabase::logSignal, this, &QRegistrarDBProducer::doLogSignal);
    disconnect(rdb, &CRegistrarDatabase::statusChanged, this, &QRegistrarDBProducer::doStatusChanged);
    disconnect(rdb, &CRegistrarDatabase::releaseRequested, this, &QRegistrarDBProducer::doReleaseConnection);
    setConnectionObject(nullptr);
    delete rdb;
}

void QRegistrarDBProducer::doStatusChanged()
{
    CRegistrarDatabase* rdb = database();
    if (!rdb)
        return;
    const EDatabaseStatus status = rdb->getStatus();
    doLogSignal(1, QStringLiteral("DB Status changed -> [%1]").arg(databaseStatusText(status)));
    QString database;
    if (status == dsNormal) {
        rdb->Check4Patch();
        database = rdb->databaseIdentity();
        // Lost while it was read: the report of the loss went out already.
        if (rdb->getStatus() != status)
            return;
    }
    emit statusChangedSignal(status, rdb->segmentName(), database);
}

void QRegistrarDBProducer::doReleaseConnection()
{
    if (CRegistrarDatabase* rdb = database())
        rdb->releaseConnection();
}
