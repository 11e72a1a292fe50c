// The run panel, always in sight above the inbox: the PIN (typed for each
// start, never saved), "Pornește" and "Oprește", the progress bar of a pass,
// "Deschide jurnalul complet", the status line and the time line of the
// checks. It shows the run; the window decides what a press does.
#pragma once

#include <QString>
#include <QWidget>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kelvarin::app {

class Progress;

class RunPanel : public QWidget {
  Q_OBJECT

 public:
  explicit RunPanel(QWidget* parent = nullptr);

  QLineEdit* pinEdit() const { return pin_; }
  QPushButton* startButton() const { return start_; }
  QPushButton* stopButton() const { return stop_; }
  QPushButton* fullLogButton() const { return fullLog_; }
  QLabel* statusLabel() const { return status_; }
  // "Ultima verificare: … · următoarea: …"
  QLabel* timeLabel() const { return time_; }
  Progress* progress() const { return progress_; }

  // The PIN exactly as typed.
  std::string pin() const;

  // A run was accepted (the buttons swap) or has ended (they come back, the
  // progress bar goes and the focus returns to "Pornește").
  void setRunning(bool running);
  // A start is being prepared (the token's PIN state, the save): "Pornește"
  // waits, and comes back as it was, the focus with it, when the start is
  // given up. checking: it says the token is being asked.
  void setPreparing(bool preparing);
  void setChecking(bool checking);
  void setStatus(const QString& text);
  void setTimeLine(const QString& line);

 signals:
  // "Pornește", or Enter in the PIN entry.
  void startRequested();
  void stopRequested();
  void fullLogRequested();

 private:
  QLineEdit* pin_;
  QPushButton* start_;
  QPushButton* stop_;
  QPushButton* fullLog_;
  QLabel* status_;
  QLabel* time_;
  Progress* progress_;
  bool running_ = false;
  bool preparing_ = false;
  bool startHadFocus_ = false;
};

}  // namespace kelvarin::app
