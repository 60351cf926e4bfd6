#pragma once

// The control channel of vek-devsim: one JSON command per line in, one JSON answer line out.

#include "tools/vek-devsim/DevSimDirect.h"
#include "tools/vek-devsim/DevSimFaults.h"
#include "tools/vek-devsim/DevSimServer.h"

#include <QByteArray>
#include <QJsonObject>

#include <vector>

namespace devsim {

struct TControlAnswer {
    QByteArray line;               // compact JSON, without the line end
    std::vector<TSimOutput> send;  // datagrams the command asks to send (probes)
    bool quit = false;
};

class TSimControl {
  public:
    TSimControl(TSimServer& server, TSimFaults& faults, TSimDirectLinks& links)
        : server_(server), faults_(faults), links_(links) {}

    TControlAnswer Execute(const QByteArray& line);

  private:
    QByteArray Fault(const QJsonObject& command, TSimDevice& device);
    QByteArray NetFault(const QJsonObject& command);
    QJsonObject LinkStats() const;

    TSimServer& server_;
    TSimFaults& faults_;
    TSimDirectLinks& links_;
};

}  // namespace devsim
