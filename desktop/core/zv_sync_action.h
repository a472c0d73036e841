// CSyncAction: a one-shot worker that runs one function on its own thread and then hands the result
// to a completion function on the owner's thread (a queued call, never a direct call into a window).
// If the owner is gone by then, the completion is dropped.
#pragma once

#include "zv_base_thread.h"

#include <QMetaObject>
#include <QPointer>

#include <functional>

class CSyncAction : public CBaseThread {
public:
    CSyncAction(QObject *owner, std::function<int()> work, std::function<void(int)> done)
        : m_owner(owner), m_work(std::move(work)), m_done(std::move(done)) {}
    ~CSyncAction() override { Stop(true); }

protected:
    void Run() override {
        int r = m_work ? m_work() : 0;
        QPointer<QObject> owner = m_owner;
        if (!owner || !m_done) return;
        auto done = m_done;
        QMetaObject::invokeMethod(
            owner.data(), [done, r] { done(r); }, Qt::QueuedConnection);
    }

private:
    QPointer<QObject> m_owner;
    std::function<int()> m_work;
    std::function<void(int)> m_done;
};
