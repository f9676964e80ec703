// Waiting in the Qt tests: the event loop keeps running while a condition is polled, so queued
// signals and QProcess notifications are delivered.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace orvel::desktop::testing {

// The limit only turns a hang into a failure; it measures nothing.
template <class Pred>
bool SpinUntil(Pred pred, int limit_ms = 30'000) {
  QElapsedTimer clock;
  clock.start();
  while (!pred()) {
    if (clock.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  return true;
}

}  // namespace orvel::desktop::testing
