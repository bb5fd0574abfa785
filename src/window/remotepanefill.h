#pragma once

#include "remotelisting.h"

#include <QJsonArray>
#include <QObject>
#include <QTimer>

#include <functional>

class QListWidget;

// Fills the remote pane with the entries of a listing a step at a time, letting the event loop
// run between steps, so that a folder of hundreds of thousands of files never holds up the
// window. A later listing stops a filling still under way.
class RemotePaneFill : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype StepEntries = 10000;

    explicit RemotePaneFill(QObject *parent = nullptr);

    // Clears pane and fills it with the entries of a listing's elements (RemoteListing::entryOf),
    // after a ".." item where withParent, each with a debug line where traced; filled runs once
    // the last item is in. The first step is taken before start returns, so that a listing of
    // one step is shown at once.
    void start(QListWidget *pane, const QJsonArray &elements, RemoteListing::NonObjects nonObjects,
        bool withParent, bool traced, const std::function<void()> &filled);
    // Ends a filling under way where it stands; its filled never runs.
    void stop();
    bool isRunning() const { return m_nextStep.isActive(); }
    // The entries of the last listing left out so far for their long names.
    qsizetype longNames() const { return m_longNames; }

private:
    void step();

    QListWidget *m_pane = nullptr;
    QJsonArray m_elements;
    RemoteListing::NonObjects m_nonObjects = RemoteListing::NonObjects::Skip;
    qsizetype m_next = 0;
    qsizetype m_longNames = 0;
    bool m_traced = false;
    std::function<void()> m_filled;
    QTimer m_nextStep;
};
