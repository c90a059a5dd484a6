#pragma once
#include "osipdefs.h"
#include "sipclientrequest.h"
#include "sipdigestclient.h"
#include "siptransaction.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

class SipStack;

// The outcome of one REGISTER exchange.
struct SipRegResult {
    // False when no final answer arrived (timeout, send failure).
    bool answered = false;
    // Final status code; 408 after a timeout, 503 after a send failure.
    int code = 0;
    QByteArray reason;
    // Seconds granted by a 2xx (0 for an un-REGISTER or any other answer).
    int expiration = 0;
    // Refresh interval in force afterwards (0: not registered).
    int interval = 0;
};

// Registration of one contact at one registrar (RFC 3261 10): REGISTER
// over a client transaction with one Call-ID and rising CSeq, digest answers
// to 401/407, a new try with the asked expiry after 423, refresh shortly
// before the granted expiry, un-REGISTER with expiry 0.
//
// finished() is emitted once per exchange; its receiver may delete the
// client (nothing touches the object after the signal).
class SipRegClient : public QObject {
    Q_OBJECT
public:
    // Refresh this many seconds before the granted expiry (at least 1 s after the answer).
    static constexpr int kRefreshMarginS = 5;

    explicit SipRegClient(SipStack* stack, QObject* parent = nullptr);
    ~SipRegClient() override;

    // registrarUri is the request URI; from/to are name-addr texts; contact
    // is the Contact value; expires the asked expiry in seconds (> 0). The
    // REGISTER goes to the registrar URI's host and port from the origin.
    bool init(const QByteArray& registrarUri, const QByteArray& from, const QByteArray& to,
              const QByteArray& contact, int expires, const SipClientOrigin& origin);
    void setCredentials(const QList<SipClientCredential>& credentials) { m_digest.setCredentials(credentials); }

    // Sends a REGISTER; with autoRefresh the registration is refreshed until
    // unregister() or deletion. False when it cannot be built or sent (no
    // finished() follows then).
    bool registerNow(bool autoRefresh = true);
    // Sends the un-REGISTER (expiry 0) and stops refreshing. False when it
    // cannot be built or sent.
    bool unregister();

    int interval() const { return m_interval; }
    int expires() const { return m_expires; }
    bool isBusy() const { return !m_tsx.isNull(); }
    // The wait set for the next refresh (ms); -1 when none is due.
    int refreshIntervalMs() const { return m_refresh.isActive() ? m_refresh.interval() : -1; }
    QByteArray callId() const { return m_template.callId(); }

signals:
    void finished(const SipRegResult& result);

private:
    bool send(int expires);
    void onResponse(int code);
    void onState(SipTransaction::State state, SipTransaction::Cause cause);
    bool resend();
    // Sends a copy of the request in a new transaction and keeps the request.
    bool transmit(SipMessagePtr request);
    void report(const SipRegResult& result);
    int grantedExpiry(const osip_message_t* response) const;

    QPointer<SipStack> m_stack;
    SipRequestTemplate m_template;
    int m_expires = 0;
    int m_sentExpires = 0;
    int m_interval = 0;
    bool m_autoRefresh = false;
    bool m_min423Tried = false;
    SipMessagePtr m_request;   // the request of the running exchange
    QPointer<SipTransaction> m_tsx;
    SipDigestClient m_digest;
    QTimer m_refresh;
};

Q_DECLARE_METATYPE(SipRegResult)
