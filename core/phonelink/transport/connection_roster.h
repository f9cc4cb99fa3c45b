#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>

#include <list>

namespace ombrisca::phonelink {

// The connections a server holds, the longest silent first, and which of
// them have proven themselves (credentials seen, or this program's own
// key). A full server makes room for a newcomer by closing the connection
// that has been silent longest among those that have not: idle or slow
// strangers cannot keep the phone out, a phone busy with its handshake is
// not the one dropped, and the phone's own connections, once they have
// shown a token, are never dropped for a stranger. Main thread only.
class ConnectionRoster
{
public:
    class Member
    {
    public:
        virtual ~Member() = default;
        // Closes the connection at once, without a reply, and leaves the
        // roster before returning.
        virtual void evict() = 0;
    };

    // `newPerPeerPerSecond`: how many new connections an address may open
    // each second (and at once): a flood of handshakes from one address is
    // closed before any costs the server a signature.
    ConnectionRoster(int maxConnections, int maxPerPeer, int newPerPeerPerSecond)
        : m_max(maxConnections), m_maxPerPeer(maxPerPeer), m_newPerSecond(newPerPeerPerSecond)
    {
        m_clock.start();
    }

    // Room for one more connection from `peer`: when that peer or the whole
    // server is at its limit, the longest silent unproven connection (of the
    // peer, then of all) is evicted. False when the peer opens connections
    // faster than it may, or when every place is held by proven connections;
    // the newcomer is then turned away.
    bool makeRoom(const QHostAddress &peer);

    void join(Member *member, const QHostAddress &peer);
    // Bytes came from the connection: it is the last to be dropped now.
    void touch(Member *member);
    void markProven(Member *member);
    bool isProven(const Member *member) const;
    void leave(Member *member); // idempotent
    int size() const { return int(m_entries.size()); }

private:
    struct Entry
    {
        Member *member;
        QHostAddress peer;
        bool proven = false;
    };
    bool evictSilentLongest(const QHostAddress *peer);
    bool mayOpen(const QHostAddress &peer);

    struct Allowance
    {
        double left = 0; // connections the address may still open now
        qint64 atMs = 0;
    };

    int m_max;
    int m_maxPerPeer;
    int m_newPerSecond;
    QElapsedTimer m_clock;
    QHash<QHostAddress, Allowance> m_allowances;
    std::list<Entry> m_entries; // longest silent first
};

} // namespace ombrisca::phonelink
