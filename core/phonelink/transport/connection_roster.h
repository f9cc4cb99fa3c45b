#pragma once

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

    ConnectionRoster(int maxConnections, int maxPerPeer) : m_max(maxConnections), m_maxPerPeer(maxPerPeer) {}

    // Room for one more connection from `peer`: when that peer or the whole
    // server is at its limit, the longest silent unproven connection (of the
    // peer, then of all) is evicted. False when every place is held by proven
    // connections; the newcomer is then turned away.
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
    bool evictOldest(const QHostAddress *peer);

    int m_max;
    int m_maxPerPeer;
    std::list<Entry> m_entries; // longest silent first
};

} // namespace ombrisca::phonelink
