#pragma once

#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

// What a test saw of one modal dialog.
struct SeenDialog
{
    QString className; // "QMessageBox", "QInputDialog", ...
    QString title;
    QString text; // a box's text, an input dialog's label
    QString informativeText; // a box's informative text
    Qt::TextFormat textFormat = Qt::AutoText; // a box's
    QString textValue; // an input dialog's text when it opened
    QLineEdit::EchoMode echoMode = QLineEdit::Normal; // an input dialog's
    bool hasParent = false;
};

// Records and answers every modal dialog that opens while it lives, also those that open in a
// nested event loop of the window under test. Each dialog gets the next queued answer; without
// one, a box is confirmed with its OK button (else its escape button) and an input dialog is
// accepted as it stands.
class ModalDialogs : public QObject
{
    Q_OBJECT

public:
    using Answer = std::function<void(QWidget *dialog)>;

    explicit ModalDialogs(QObject *parent = nullptr);

    void answerNext(const Answer &answer);
    const QList<SeenDialog> &seen() const { return m_seen; }
    QStringList titles() const;

    static Answer press(QMessageBox::StandardButton button);
    static Answer enterText(const QString &text); // sets an input dialog's text, then accepts
    static Answer reject(); // what Escape does

private:
    void poll();
    static void answerByDefault(QWidget *dialog);

    QTimer m_timer;
    QList<Answer> m_answers;
    QList<SeenDialog> m_seen;
    QList<QPointer<QWidget>> m_answered;
};
