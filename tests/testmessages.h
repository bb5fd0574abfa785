#pragma once

#include <QStringList>

// Every message that the code under test prints, kept for the tests to read: the window's debug
// lines are how a test sees what went on the wire, and no message may show a password. Debug
// lines stay out of the test log unless TIDELOCK_TEST_DEBUG is set; warnings still reach it.
namespace TestMessages {

// Call from initTestCase(): Qt Test installs its own handler only once the test has started.
void start();
void stop();

QStringList &lines();
bool anyContains(const QString &text);

} // namespace TestMessages
