#pragma once

// A bounded queue between one reader and a pool of worker threads: a
// reader faster than the workers waits instead of filling memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace ombrisca::helpers {

template<typename T>
class WorkQueue
{
public:
    explicit WorkQueue(std::size_t capacity) : m_capacity(capacity) { }

    void push(T item)
    {
        std::unique_lock lock(m_mutex);
        m_notFull.wait(lock, [this] { return m_items.size() < m_capacity; });
        m_items.push_back(std::move(item));
        m_notEmpty.notify_one();
    }

    // False once closed and drained.
    bool pop(T &item)
    {
        std::unique_lock lock(m_mutex);
        m_notEmpty.wait(lock, [this] { return !m_items.empty() || m_closed; });
        if (m_items.empty())
            return false;
        item = std::move(m_items.front());
        m_items.pop_front();
        m_notFull.notify_one();
        return true;
    }

    // Nothing waiting now (a hint: another thread may push at once).
    bool idle()
    {
        const std::lock_guard lock(m_mutex);
        return m_items.empty();
    }

    void close()
    {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
        m_notEmpty.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_notEmpty;
    std::condition_variable m_notFull;
    std::deque<T> m_items;
    std::size_t m_capacity;
    bool m_closed = false;
};

} // namespace ombrisca::helpers
