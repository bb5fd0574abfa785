#include "remotepanefill.h"

#include "paneitem.h"

#include <QDebug>
#include <QListWidget>

RemotePaneFill::RemotePaneFill(QObject *parent)
    : QObject(parent)
{
    m_nextStep.setSingleShot(true);
    m_nextStep.setInterval(0);
    connect(&m_nextStep, &QTimer::timeout, this, &RemotePaneFill::step);
}

void RemotePaneFill::start(QListWidget *pane, const QList<RemoteListing::Entry> &entries,
    bool withParent, bool traced, const std::function<void()> &filled)
{
    stop();
    m_pane = pane;
    m_entries = entries;
    m_next = 0;
    m_traced = traced;
    m_filled = filled;
    m_pane->clear();
    // Measured one by one, the items of a listing that takes several steps would be measured
    // all again after each step. All of them are one line of the same font.
    m_pane->setUniformItemSizes(m_entries.size() > StepEntries);
    if (withParent)
        PaneItem::append(m_pane, QStringLiteral(".."), PaneItem::ParentKind);
    step();
}

void RemotePaneFill::stop()
{
    m_nextStep.stop();
    m_entries.clear();
    m_filled = nullptr;
}

void RemotePaneFill::step()
{
    const qsizetype end = qMin(m_next + StepEntries, m_entries.size());
    // The debug lines of a step before its items: one after the other, each loop runs faster.
    for (qsizetype i = m_next; m_traced && i < end; ++i) {
        const RemoteListing::Entry &entry = m_entries.at(i);
        qDebug() << "Adding UI item:" << entry.name << (entry.isDir ? "[DIR]" : "[FILE]");
    }
    for (; m_next < end; ++m_next) {
        const RemoteListing::Entry &entry = m_entries.at(m_next);
        PaneItem::append(m_pane, entry.name, entry.isDir ? PaneItem::DirKind : PaneItem::FileKind);
    }
    if (m_next < m_entries.size()) {
        m_nextStep.start();
        return;
    }
    m_entries.clear();
    const std::function<void()> filled = std::move(m_filled);
    m_filled = nullptr;
    if (filled)
        filled();
}
