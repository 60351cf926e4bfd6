#pragma once

// What every program of the suite does first: answers --help and --version, and chooses the
// window system before its application object exists; a server also raises its descriptor limit.

#include <QStringList>

#include <optional>

namespace platform {

// "--help" as the first argument prints usage, "--version" the program's name and version; the
// exit status to end with, or nothing when neither was asked for.
std::optional<int> AnswerHelpOrVersion(const QStringList& arguments, const char* program, const char* usage);

// Unless QT_QPA_PLATFORM is set: offscreen when headless; with a display, offscreen stays as the
// last choice so that a display that does not answer ends in a headless run instead of an abort.
void ChooseWindowSystem();

// Raises the soft limit of open descriptors to the hard one (a Net device takes one each); the
// soft limit in force afterwards.
long RaiseOpenFileLimit();
// The soft limit of open descriptors.
long OpenFileLimit();
// Gives the memory that was freed (after loading a large file, say) back to the system.
void ReleaseFreedMemory();

}  // namespace platform
