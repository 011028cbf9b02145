#pragma once
// Gives a QProcess the Windows start options of no_window_options, so a child never flashes a
// console window; elsewhere it changes nothing.
class QProcess;

namespace orvenmark::config {

void apply_no_window_options(QProcess& process);

}  // namespace orvenmark::config
