/*
 * Decides whether a server takes one more connection and which one is closed for it. makeRoom
 * first charges the address's allowance, then evicts until there is a place; the caller still has
 * to join the newcomer. The order of the list carries the silence ranking: join and touch put a
 * member last, so evictions search from the front.
 */
#include "core/phonelink/transport/connection_roster.h"

#include <algorithm>

namespace ombrisca::phonelink {

bool ConnectionRoster::mayOpen(const QHostAddress &peer)
{
    const qint64 now = m_clock.elapsed();
    const double full = m_newPerSecond;
    // With a limit of 5 and nothing left, 200 ms give back 1 connection; the total never exceeds
    // the limit.
    const auto refilled = [&](const Allowance &a) { return std::min(full, a.left + double(now - a.atMs) * full / 1000.0); };
    if (m_allowances.size() > 4096) {
        // Addresses back to a full allowance need no memory of them.
        for (auto it = m_allowances.begin(); it != m_allowances.end();)
            it = refilled(*it) >= full ? m_allowances.erase(it) : std::next(it);
    }
    auto it = m_allowances.find(peer);
    if (it == m_allowances.end())
        it = m_allowances.insert(peer, Allowance{full, now});
    it->left = refilled(*it);
    // Moves with the refill, or the same elapsed time would be credited twice.
    it->atMs = now;
    if (it->left < 1)
        return false;
    it->left -= 1;
    return true;
}

bool ConnectionRoster::makeRoom(const QHostAddress &peer)
{
    if (!mayOpen(peer))
        return false;
    const auto fromPeer = [this, &peer]() {
        return std::count_if(m_entries.cbegin(), m_entries.cend(), [&peer](const Entry &e) { return e.peer == peer; });
    };
    // The peer's own limit comes first, since an eviction here may also free the place the server
    // needs.
    while (fromPeer() >= m_maxPerPeer) {
        if (!evictSilentLongest(&peer))
            return false;
    }
    while (size() >= m_max) {
        if (!evictSilentLongest(nullptr))
            return false;
    }
    return true;
}

bool ConnectionRoster::evictSilentLongest(const QHostAddress *peer)
{
    const auto victim = std::find_if(m_entries.begin(), m_entries.end(), [peer](const Entry &e) {
        return !e.proven && (!peer || e.peer == *peer);
    });
    if (victim == m_entries.end())
        return false;
    // Copied out because evict removes the entry and so invalidates the iterator.
    Member *member = victim->member;
    member->evict();
    // The pointer is only compared here, never followed. Without this, an entry left behind would
    // keep makeRoom looping.
    leave(member); // in case eviction could not leave by itself
    return true;
}

void ConnectionRoster::join(Member *member, const QHostAddress &peer)
{
    m_entries.push_back(Entry{member, peer, false});
}

void ConnectionRoster::touch(Member *member)
{
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [member](const Entry &e) { return e.member == member; });
    if (it != m_entries.end())
        m_entries.splice(m_entries.end(), m_entries, it);
}

void ConnectionRoster::markProven(Member *member)
{
    for (Entry &entry : m_entries) {
        if (entry.member == member)
            entry.proven = true;
    }
}

bool ConnectionRoster::isProven(const Member *member) const
{
    return std::any_of(m_entries.cbegin(), m_entries.cend(),
                       [member](const Entry &e) { return e.member == member && e.proven; });
}

void ConnectionRoster::leave(Member *member)
{
    // Entries hold bare pointers, so a member must leave before it is destroyed.
    m_entries.remove_if([member](const Entry &e) { return e.member == member; });
}

} // namespace ombrisca::phonelink
