#pragma once

// What the project tree and the detailed information show of the configuration.

#include <QString>
#include <QStringList>

class TOpcBaseIOServer;
class TOpcBaseNetClient;

// DispName; with a network module and a net error: DispName + "(" + the error's text + ")".
QString ProjectNodeText(const TOpcBaseNetClient& prj);
// The picture: a Net project 2, a Net project with an error 5, a serial or LAN project 6.
int ProjectNodeImage(const TOpcBaseNetClient& prj);
// Name + "(" + (with an IO error: its text + ",") + the variable count + "个变量)", or
// "获取变量出错)" without variables.
QString IOServerNodeText(const TOpcBaseIOServer& io);

// The detailed information of a project: its connection line, status and statistics, then each
// IO server's.
void AppendProjectInfo(const TOpcBaseNetClient& prj, QStringList& lines);
