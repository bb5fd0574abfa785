/*
 * Watches for modal widgets on a 5 ms timer, records each one once as a SeenDialog and answers it
 * with the next queued Answer, or with answerByDefault when the queue is empty. Because the timer
 * fires in any running event loop, it also reaches a dialog blocking inside its own exec(). The
 * Answer factories return lambdas that act on the widget if it has the expected type and close it
 * otherwise.
 */
#include "modaldialogs.h"

#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QPushButton>

ModalDialogs::ModalDialogs(QObject *parent)
    : QObject(parent)
{
    connect(&m_timer, &QTimer::timeout, this, &ModalDialogs::poll);
    m_timer.start(5);
}

void ModalDialogs::answerNext(const Answer &answer)
{
    m_answers.append(answer);
}

QStringList ModalDialogs::titles() const
{
    QStringList titles;
    for (const SeenDialog &dialog : m_seen)
        titles << dialog.title;
    return titles;
}

// If the widget is no box or lacks that button, it is closed instead: press(QMessageBox::Yes) on a
// box with only OK closes it.
ModalDialogs::Answer ModalDialogs::press(QMessageBox::StandardButton button)
{
    return [button](QWidget *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        if (box && box->button(button))
            box->button(button)->click();
        else
            dialog->close();
    };
}

ModalDialogs::Answer ModalDialogs::enterText(const QString &text)
{
    return [text](QWidget *dialog) {
        if (auto *input = qobject_cast<QInputDialog *>(dialog)) {
            input->setTextValue(text);
            input->accept();
        } else {
            dialog->close();
        }
    };
}

ModalDialogs::Answer ModalDialogs::reject()
{
    return [](QWidget *dialog) {
        if (auto *box = qobject_cast<QDialog *>(dialog))
            box->reject();
        else
            dialog->close();
    };
}

void ModalDialogs::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    // QPointer entries turn null once their dialog is deleted, so a later dialog at a reused
    // address never matches one already answered.
    for (const QPointer<QWidget> &answered : std::as_const(m_answered)) {
        if (answered == modal)
            return;
    }
    // Marked before answering: the answer may take effect only after this tick, and the next tick
    // must not record or answer the same dialog again.
    m_answered.append(modal);

    SeenDialog seen;
    seen.className = QString::fromLatin1(modal->metaObject()->className());
    seen.title = modal->windowTitle();
    seen.hasParent = modal->parentWidget() != nullptr;
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        seen.text = box->text();
        seen.informativeText = box->informativeText();
        seen.textFormat = box->textFormat();
    } else if (auto *input = qobject_cast<QInputDialog *>(modal)) {
        seen.text = input->labelText();
        seen.textValue = input->textValue();
        seen.echoMode = input->textEchoMode();
    }
    m_seen.append(seen);

    const Answer answer = m_answers.isEmpty() ? Answer(answerByDefault) : m_answers.takeFirst();
    answer(modal);
}

void ModalDialogs::answerByDefault(QWidget *dialog)
{
    if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else if (QAbstractButton *escape = box->escapeButton())
            escape->click();
        else
            box->reject();
    } else if (auto *input = qobject_cast<QDialog *>(dialog)) {
        input->accept();
    } else {
        dialog->close();
    }
}
