#pragma once

// The one owner of the server's time. On the main object's clock it steps the projects on a 20 ms
// grid and runs the OPC update cycle every 50 ms (while OPC clients are connected), from one timer
// armed for whichever is due next. When every project is quiet (nothing counted in steps, nothing to
// send or check before a later time) the steps wait for that time, at most kMaxQuietMs; a queued
// write or a handled datagram wakes them. Main thread, except Wake.

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdint>

class TVekMain;

class TCoreScheduler : public QObject {
    Q_OBJECT
  public:
    static constexpr int kStepMs = 20;
    static constexpr int kScanMs = 50;
    static constexpr int kMaxQuietMs = 100;
    static constexpr int kMaxCatchUpSteps = 3;  // steps run at once to catch up with the clock

    explicit TCoreScheduler(TVekMain& main, QObject* parent = nullptr);
    ~TCoreScheduler() override;
    TCoreScheduler(const TCoreScheduler&) = delete;
    TCoreScheduler& operator=(const TCoreScheduler&) = delete;

    void Start();
    void Stop();
    bool IsRunning() const { return running_; }
    // Runs what is due on the clock and arms the timer for what comes next; the time of that.
    std::int64_t RunDue();
    // Something may be due earlier than planned. Any thread.
    void Wake();
    // When the timer fires next (while running).
    std::int64_t NextDueMs() const { return scanning_ ? std::min(nextStep_, nextScan_) : nextStep_; }

  signals:
    // After every pass that stepped the projects.
    void Stepped();

  private:
    void WakeHere();
    void Arm(std::int64_t now);

    TVekMain& main_;
    QTimer timer_;
    bool running_ = false;
    bool scanning_ = false;   // OPC clients were connected at the last pass
    bool quietWait_ = false;  // the steps wait beyond the grid: nothing is owed when they resume
    std::int64_t stepBase_ = 0;
    std::int64_t nextStep_ = 0;
    std::int64_t nextScan_ = 0;
    std::atomic<bool> wakePosted_ = false;
};
