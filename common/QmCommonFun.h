#pragma once

// Message boxes, small system queries and the millisecond clock base shared by both programs.

#include "platform/Clock.h"

#include <QString>

#include <cstdint>

class QWidget;

// Captions of error boxes and of questions.
inline const QString g_CaptionError = QStringLiteral("错误");
inline const QString g_CaptionAsk = QStringLiteral("询问");

// The application's title: caption of information boxes and of the input box; the application name
// until set. Not Qt's display name, which the window system would append to every window caption.
QString ApplicationTitle();
void SetApplicationTitle(const QString& title);

// Modal, stay-on-top boxes owned by owner, or by the active window when owner is null.
void ShowInfo(const QString& text, QWidget* owner = nullptr);  // caption: the application's title
void ShowError(const QString& text, QWidget* owner = nullptr);
bool AskOkCancel(const QString& text, QWidget* owner = nullptr);  // true when OK is chosen
bool AskYesNo(const QString& text, QWidget* owner = nullptr);     // true when Yes is chosen
// Text query; true when confirmed, value then holding the typed text.
bool AskText(QString& value, const QString& prompt);

// True for root and for members of the group sudo, wheel or admin (the Administrators group).
bool IsUserAdmin();

// Enables or disables control and every widget it contains.
void SetEnabledDeep(QWidget* control, bool enabled);

// The canonical form of an existing path, else the path itself; at most 260 characters.
QString LongPathName(const QString& path);

QString IntText(std::int32_t value);

// A duration in milliseconds as a fraction of days.
double MsToDays(std::int64_t ms);

// Relates the 32-bit tick count to the local date-time: wall ms = tick + WallDiffMs while the tick
// has not wrapped since start.
struct TQmClockBase {
    std::uint32_t StartTick = 0;  // tick count (ms) at start
    std::uint32_t WrapCount = 0;  // wrap-arounds of the tick count since start
    std::int64_t WallDiffMs = 0;  // platform::WallClockMs() at start minus StartTick
};

// Fills a clock base from clock (its low 32 bits as the tick count) and the wall time wallMs.
TQmClockBase InitClockBase(const platform::Clock& clock = platform::SystemClock(),
                           std::int64_t wallMs = platform::WallClockMs());
