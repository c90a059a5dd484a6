#ifndef CSBCSTREAMCONNECTIONMANAGER_H
#define CSBCSTREAMCONNECTIONMANAGER_H

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>

#include "Sbc/protocols/sbc-p2-Def/sbcp2types.h"

class CSBCCustomStream;
class CSBCMediaForwarder;

// One MUX link: the incoming stream with its linked media, then the outgoing
// stream with its linked media. The streams are not owned.
typedef QPair<CSBCCustomStream*, SBCP2Protocol::CMediaDesc> StreamMedia;
typedef QPair<StreamMedia, StreamMedia> StreamConnection;
typedef QHash<quint64, StreamConnection> StreamConnections;

// The relay's MUX entries, keyed by connection id << 32 | MUX id. A link is
// put into service (its media forwarded) when it is stored and taken out of
// service when it is replaced or removed.
class CSBCStreamConnectionManager : public QObject
{
    Q_OBJECT
public:
    explicit CSBCStreamConnectionManager(QObject* parent = nullptr);
    ~CSBCStreamConnectionManager() override;

    bool getConnection(quint64 muxID, StreamConnection& sc) const;
    // Replaces any link under `muxID`. False (and nothing stored) when the
    // two media cannot be forwarded.
    bool setConnection(quint64 muxID, const StreamConnection& sc);
    void delConnection(quint64 muxID);
    // Removes every link that names `stream`, which is going away; the other
    // streams of those links, each once, go to `partners`.
    void delStreamConnections(CSBCCustomStream* stream, QList<CSBCCustomStream*>& partners);

    // The links in which `stream` takes part, as the "ss" message lists them.
    void getConnectionList(QList<SBCP2Protocol::CMUXDesc>& lst, CSBCCustomStream* stream) const;

    // Links whose key carries connection id `connId`.
    int connectionCount(quint32 connId) const { return m_perClient.value(connId, 0); }
    int count() const { return m_Connections.size(); }

    const CSBCMediaForwarder* forwarder() const { return m_forwarder; }

protected:
    bool connectionAttach(const StreamConnection& sc);
    void connectionDetach(const StreamConnection& sc);

private:
    void index(quint64 muxID, const StreamConnection& sc, bool add);

    StreamConnections m_Connections;
    // The keys of the links that name each stream, so that a stream's links
    // are found without a walk over every link of the relay.
    QHash<const CSBCCustomStream*, QSet<quint64>> m_byStream;
    QHash<quint32, int> m_perClient;
    CSBCMediaForwarder* m_forwarder;   // owned
};

#endif // CSBCSTREAMCONNECTIONMANAGER_H
