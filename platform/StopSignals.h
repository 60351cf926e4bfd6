#pragma once

// The stop request of a service: SIGTERM and SIGINT, and SIGHUP where asked for, end up as one call
// on the main thread, where the program closes the way its own stop message closes it. The signal
// handler only writes a byte to a pipe that the event loop watches.

#include <QObject>

#include <functional>
#include <vector>

class QSocketNotifier;

namespace platform {

class TStopSignals : public QObject {
    Q_OBJECT
  public:
    // Catches the given signals from now on (one object per process); the previous dispositions
    // return when it is destroyed.
    explicit TStopSignals(std::vector<int> caught, QObject* parent = nullptr);
    ~TStopSignals() override;
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // Main thread: runs once per signal received.
    std::function<void(int signal)> OnStop;

  private:
    void Drain();

    QSocketNotifier* notifier_ = nullptr;
    std::vector<int> signals_;
};

}  // namespace platform
