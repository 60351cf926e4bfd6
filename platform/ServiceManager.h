#pragma once

// Talking to the service manager that started the process (systemd): log lines with a priority
// into its journal, and state notifications such as readiness. Outside such a start the log lines
// go to standard error as they are and notifications go nowhere.

#include <QByteArray>
#include <QString>

namespace platform {

// Syslog priorities of journal entries.
enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// True when standard error is the journal stream the service manager gave this process
// ($JOURNAL_STREAM names its device and inode). Read once.
bool StderrIsJournal();

// Writes text to standard error, one entry per line; into the journal each line carries priority.
void ServiceLog(LogPriority priority, const QString& text);

// Whether fd is the stream that journalStream ("DEVICE:INODE", decimal) names.
bool IsJournalStream(int fd, const QByteArray& journalStream);
// What ServiceLog writes: every line of text ended by a newline, led by "<priority>" for the journal.
QByteArray ServiceLogBytes(LogPriority priority, const QString& text, bool journal);

// Sends a state ("READY=1", "STOPPING=1", "STATUS=...") to $NOTIFY_SOCKET; false when the process
// has no such socket or the send failed.
bool NotifyServiceManager(const QByteArray& state);

}  // namespace platform
