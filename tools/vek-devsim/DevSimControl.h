#pragma once

// The control channel of vek-devsim: one JSON command per line in, one JSON answer line out.

#include "tools/vek-devsim/DevSimFaults.h"
#include "tools/vek-devsim/DevSimServer.h"

#include <QByteArray>

#include <vector>

namespace devsim {

struct TControlAnswer {
    QByteArray line;               // compact JSON, without the line end
    std::vector<TSimOutput> send;  // datagrams the command asks to send (probes)
    bool quit = false;
};

class TSimControl {
  public:
    TSimControl(TSimServer& server, const TSimFaults& faults) : server_(server), faults_(faults) {}

    TControlAnswer Execute(const QByteArray& line);

  private:
    TSimServer& server_;
    const TSimFaults& faults_;
};

}  // namespace devsim
