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

void RemotePaneFill::start(QListWidget *pane, const QJsonArray &elements,
    RemoteListing::NonObjects nonObjects, bool withParent, bool traced,
    const std::function<void()> &filled)
{
    stop();
    m_pane = pane;
    m_elements = elements;
    m_nonObjects = nonObjects;
    m_next = 0;
    m_longNames = 0;
    m_traced = traced;
    m_filled = filled;
    m_pane->clear();
    // Measured one by one, the items of a listing that takes several steps would be measured
    // all again after each step. All of them are one line of the same font.
    m_pane->setUniformItemSizes(m_elements.size() > StepEntries);
    if (withParent)
        PaneItem::append(m_pane, QStringLiteral(".."), PaneItem::ParentKind);
    step();
}

void RemotePaneFill::stop()
{
    m_nextStep.stop();
    m_elements = QJsonArray();
    m_filled = nullptr;
}

void RemotePaneFill::step()
{
    const qsizetype end = qMin(m_next + StepEntries, m_elements.size());
    QList<RemoteListing::Entry> entries;
    entries.reserve(end - m_next);
    for (; m_next < end; ++m_next) {
        bool longName = false;
        if (auto entry = RemoteListing::entryOf(m_elements.at(m_next), m_nonObjects, &longName))
            entries.append(*entry);
        m_longNames += longName ? 1 : 0;
    }
    // The debug lines of a step before its items: one after the other, each loop runs faster.
    if (m_traced) {
        for (const RemoteListing::Entry &entry : std::as_const(entries))
            qDebug() << "Adding UI item:" << entry.name << (entry.isDir ? "[DIR]" : "[FILE]");
    }
    for (const RemoteListing::Entry &entry : std::as_const(entries)) {
        PaneItem::append(m_pane, entry.name, entry.isDir ? PaneItem::DirKind : PaneItem::FileKind);
    }
    if (m_next < m_elements.size()) {
        m_nextStep.start();
        return;
    }
    m_elements = QJsonArray();
    const std::function<void()> filled = std::move(m_filled);
    m_filled = nullptr;
    if (filled)
        filled();
}
