#pragma once

// What the manager shows of a project and its IO servers: the project tree's node texts and the
// detailed information, in the main window and in vek-cfg's output.

#include <QString>
#include <QStringList>

#include <cstdint>

class TOpcBaseIOServer;
class TOpcBaseNetClient;

// The short name of a project kind: "Net", "Com" or "Lan".
QString ProjectKindName(std::int32_t kind);
// Whether the project's node names its net error: it has a network module and an error above 0.
bool ShowsNetError(const TOpcBaseNetClient& prj);
// DispName; with a network module and a net error: DispName + "(" + the error's text + ")".
QString ProjectNodeText(const TOpcBaseNetClient& prj);
// Name + "(" + (with an IO error: its text + ",") + the variable count + "个变量)", or
// "获取变量出错)" without variables.
QString IOServerNodeText(const TOpcBaseIOServer& io);

// The detailed information of a project: its connection line, status and statistics, then each
// IO server's.
void AppendProjectInfo(const TOpcBaseNetClient& prj, QStringList& lines);
